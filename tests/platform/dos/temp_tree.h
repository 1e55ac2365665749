// A fresh directory for one test, removed with everything in it afterwards;
// the working directory is put back too.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace dos_test {

namespace fs = std::filesystem;

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    savedCwd_ = fs::current_path();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/tarn-dos-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // getcwd names the physical path, so the tree's root is given as one.
    root_ = fs::canonical(pattern);
  }

  void TearDown() override {
    fs::current_path(savedCwd_);
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(root_, ignored)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(root_, ignored);
  }

  // The Linux path of relative below the root.
  std::string Linux(const std::string& relative = "") const {
    return relative.empty() ? root_.string() : (root_ / relative).string();
  }

  // The DOS form of a Linux path: c: and backslashes.
  static std::string Dos(const std::string& linuxPath) {
    std::string result = "c:" + linuxPath;
    for (char& c : result) {
      if (c == '/') c = '\\';
    }
    return result;
  }

  std::string DosBelow(const std::string& relative = "") const { return Dos(Linux(relative)); }

  void MakeFile(const std::string& relative, const std::string& content = "") const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << content;
  }

  void MakeDir(const std::string& relative) const { fs::create_directories(root_ / relative); }

  void SetMode(const std::string& relative, fs::perms mode) const { fs::permissions(root_ / relative, mode); }

  fs::perms ModeOf(const std::string& relative) const { return fs::status(root_ / relative).permissions(); }

  fs::path root_;

 private:
  fs::path savedCwd_;
};

}  // namespace dos_test
