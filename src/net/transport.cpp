/*
 * Finds transports by walking ALL_TRANSPORTS, so a row added there reaches every lookup here.
 */
#include "net/transport.h"

#include <cstring>

const TransportTable& TableOf(Transport kind) {
  for (const TransportTable* table : ALL_TRANSPORTS)
    if (table->kind == kind) return *table;
  // A kind without a row gets the first table; TransportIndex falls back to the same row.
  return *ALL_TRANSPORTS[0];
}

bool ParseTransport(const char* word, Transport* transport) {
  for (const TransportTable* table : ALL_TRANSPORTS) {
    if (std::strcmp(word, table->name) != 0) continue;
    *transport = table->kind;
    return true;
  }
  // *transport is left untouched; matching is case-sensitive, so "SSH" ends here.
  return false;
}

const char* TransportName(Transport transport) { return TableOf(transport).name; }

int TransportIndex(Transport transport) {
  for (int i = 0; i < static_cast<int>(std::size(ALL_TRANSPORTS)); ++i)
    if (ALL_TRANSPORTS[i]->kind == transport) return i;
  return 0;
}

std::string TransportNames() {
  std::string names;
  for (std::size_t i = 0; i < std::size(ALL_TRANSPORTS); ++i) {
    // Only the last name follows " or ": three rows give "A, B or C".
    if (i > 0) names += i + 1 == std::size(ALL_TRANSPORTS) ? " or " : ", ";
    names += ALL_TRANSPORTS[i]->name;
  }
  return names;
}
