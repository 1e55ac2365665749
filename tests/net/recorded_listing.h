// A listing sink that keeps everything it is handed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "net/listing.h"

struct Recorded : ListingSink {
  std::string directory;
  std::vector<RemoteEntry> entries;
  void Directory(const std::string& path) override { directory = path; }
  bool Entry(RemoteEntry entry) override {
    entries.push_back(std::move(entry));
    return true;
  }
  bool KeepGoing() override { return true; }
};
