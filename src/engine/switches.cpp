// The switch words of a command-line copy.
#include "engine/switches.h"

#include <cstdlib>
#include <utility>

#include "net/transport.h"
#include "settings/settings.h"

namespace {

enum class Kind { Flag, Value };

struct Switch {
  char letter;
  Kind kind;
  bool sshOnly = false;  // scp's, which only a transport over ssh takes
};

// A switch that takes a value has it in the rest of its word or in the next
// word, as getopt reads them (-P2222, -P 2222).
constexpr Switch SWITCHES[] = {
    {'r', Kind::Flag},        {'p', Kind::Flag},        {'d', Kind::Flag},        {'N', Kind::Flag},
    {'q', Kind::Flag},        {'B', Kind::Flag},        {'S', Kind::Value},       {'P', Kind::Value, true},
    {'i', Kind::Value, true}, {'J', Kind::Value, true}, {'o', Kind::Value, true},
};

const Switch* Find(char letter) {
  for (const Switch& s : SWITCHES)
    if (s.letter == letter) return &s;
  return nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// "Option=value", "Option value" or "Option = value" as the line "Option
// value", ssh_config's own form; empty when the text names no option or no
// value.
std::string OptionLine(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) ++start;
  std::size_t end = start;
  while (end < text.size() && !IsBlank(text[end]) && text[end] != '=') ++end;
  std::string keyword = text.substr(start, end - start);
  std::size_t value = end;
  while (value < text.size() && IsBlank(text[value])) ++value;
  if (value < text.size() && text[value] == '=') ++value;
  while (value < text.size() && IsBlank(text[value])) ++value;
  std::size_t last = text.size();
  while (last > value && IsBlank(text[last - 1])) --last;
  if (keyword.empty() || value == last || text.find_first_of("\r\n") != std::string::npos) return {};
  return keyword + " " + text.substr(value, last - value);
}

bool IsPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  long number = std::strtol(text.c_str(), nullptr, 10);
  return number >= 1 && number <= 65535;
}

// What a switch with its value does; a usage error's text, or empty.
std::string Apply(char letter, const std::string& value, CopySwitches* switches) {
  switch (letter) {
    case 'r': switches->flags.recursive = true; break;
    case 'p': switches->flags.preserve = true; break;
    case 'd': switches->flags.targetMustBeDir = true; break;
    case 'N': switches->flags.nativeNames = true; break;
    case 'q': switches->quiet = true; break;
    case 'B': switches->batch = true; break;
    case 'S':
      if (!ParseTransport(value.c_str(), &switches->flags.transport))
        return "Unknown transport (" + value + "): -S takes " + TransportNames() + "\r\n";
      break;
    case 'P':
      if (!IsPort(value)) return "Bad port (" + value + "): -P takes a number from 1 to 65535\r\n";
      switches->sshLines.push_back("Port " + value);
      break;
    case 'i': switches->sshLines.push_back("IdentityFile " + value); break;
    case 'J': switches->sshLines.push_back("ProxyJump " + value); break;
    case 'o': {
      std::string line = OptionLine(value);
      if (line.empty()) return "Bad ssh option (" + value + "): -o takes Option=value\r\n";
      switches->sshLines.push_back(line);
      break;
    }
  }
  return {};
}

}  // namespace

SwitchWords ReadSwitchWords(int count, char** words, TransferFlags defaults) {
  SwitchWords result;
  result.switches.flags = defaults;
  // The first error is the one told; the words after it are still read, so
  // that -B and -q hold wherever they stand.
  auto note = [&result](std::string error) {
    if (result.error.empty()) result.error = std::move(error);
  };
  char sshLetter = 0;  // the first switch that only ssh takes
  int& first = result.first;
  for (; first < count && words[first][0] == '-'; ++first) {
    for (const char* letter = words[first] + 1; *letter; ++letter) {
      const Switch* known = Find(*letter);
      if (!known) {
        note(std::string("Unknown command line option (") + *letter + ")\r\n");
        continue;
      }
      std::string value;
      if (known->kind == Kind::Value) {
        if (letter[1]) {
          value = letter + 1;
        } else if (first + 1 < count) {
          value = words[++first];
        } else if (*letter != 'S') {
          note(std::string("Option -") + *letter + " needs a value\r\n");
          break;
        }
      }
      note(Apply(*letter, value, &result.switches));
      if (known->sshOnly && !sshLetter) sshLetter = *letter;
      if (known->kind == Kind::Value) break;  // the word is used up
    }
  }
  if (sshLetter && !TableOf(result.switches.flags.transport).takeSwitchLines)
    note(std::string("Option -") + sshLetter + " needs the ssh transport (-S ssh)\r\n");
  return result;
}

TransferFlags CommandLineDefaults() {
  TransferFlags flags;
  flags.transport = settings.transport;
  flags.nativeNames = settings.nativeNames;
  return flags;
}
