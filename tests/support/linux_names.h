// The names a Linux user's files have, as a tree on disk: long names, a
// case-twin pair, UTF-8, a 255-byte name, bytes that are no UTF-8 and a
// mixed-case directory.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/app.h"

namespace testnames {

inline const std::vector<std::string>& LinuxNames() {
  static const std::vector<std::string> names = {
      "backup-2026-01-01.tar.gz", "longfilename.conf", "Makefile", "makefile",
      "\xC3\xBCn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9.txt", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt",
      std::string(251, 'n') + ".txt", "bytes-\xFF\xFE.bin", "SubDir/MidFile.Txt"};
  return names;
}

inline std::string ContentOf(const std::string& name) { return "content of " + name + "\n"; }

// Each name's path from the tree's root, with its content.
inline std::map<std::string, std::string> ExpectedTree() {
  std::map<std::string, std::string> expected;
  for (const std::string& name : LinuxNames()) expected[name] = ContentOf(name);
  return expected;
}

inline void WriteTree(const std::string& root) {
  for (const std::string& name : LinuxNames()) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + name).parent_path());
    testapp::WriteFile(root + "/" + name, ContentOf(name));
  }
}

// Every regular file below root: its path from root, and its content.
inline std::map<std::string, std::string> TreeFiles(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files[std::filesystem::relative(entry.path(), root).string()] =
          testapp::ReadFile(entry.path().string());
  return files;
}

// The contents alone: what a copy that renames files must still deliver.
inline std::multiset<std::string> Contents(const std::map<std::string, std::string>& files) {
  std::multiset<std::string> contents;
  for (const auto& [name, content] : files) contents.insert(content);
  return contents;
}

}  // namespace testnames
