// The hook of a listing's waits: the window repaints, and the caller's
// cancel (Browse's Cancel, its close) cancels the blocking call.
#pragma once

#include "net/winsock.h"

// Installed for as long as it lives; the hook before it given back.
class ListingWaits {
 public:
  explicit ListingWaits(bool (*cancelWanted)());
  ~ListingWaits();
  ListingWaits(const ListingWaits&) = delete;
  ListingWaits& operator=(const ListingWaits&) = delete;

 private:
  winsock::BlockingHook previous_ = nullptr;
};
