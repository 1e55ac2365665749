/*
 * Lets a listing's blocking socket calls keep serving window events, and ends them with WSAEINTR
 * once the caller's predicate asks to cancel.
 */
#include "net/listing_waits.h"

#include "platform/win/win.h"

using namespace winsock;

namespace {

// Static because the hook takes no arguments.
bool (*listingCancelWanted)() = nullptr;  // a listing source, for the hook while it runs

bool ListingHook() {
  win::ProcessPlatformEvents();
  if (listingCancelWanted && listingCancelWanted()) WSACancelBlockingCall();
  return false;
}

}  // namespace

ListingWaits::ListingWaits(bool (*cancelWanted)()) {
  listingCancelWanted = cancelWanted;
  previous_ = WSASetBlockingHook(ListingHook);
}

ListingWaits::~ListingWaits() {
  WSASetBlockingHook(previous_);
  listingCancelWanted = nullptr;
}
