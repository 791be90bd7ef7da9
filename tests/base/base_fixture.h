// The fixture of the base library's tests: a scratch folder per test, with
// the application-data and temp folders of the product pointed into it, so
// that no test writes outside it.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_command.h"
#include "scratch_dir.h"

// A new empty scratch folder for the running test, for fixtures that lay out
// the product folders their own way; removed when the test passes.
inline std::filesystem::path FreshTestFolder(const std::string& prefix) {
  return testkit::ScratchDir(prefix);
}

// Every test of the base library needs a process of its own, as CTest gives
// it (gtest_discover_tests): the log, the profile, the event-log report and
// the lock records set themselves up once per process and keep that state
// for the rest of it, so a test run after another one in the same process
// sees the earlier test's folders and set-up. Tests that must see a set-up
// more than once run it in a child process (ForkChild, RunCopy).
// The scratch folder dir_ holds the product's folders common_, user_ and
// tmp_; a passing test leaves nothing behind, a failing one keeps it.
class BaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testkit::ProductScratchDir("base");
    common_ = dir_ + "/common";
    user_ = dir_ + "/user";
    tmp_ = dir_ + "/tmp";
  }
  void TearDown() override {
    if (!before_.empty()) {
      EXPECT_EQ(chdir(before_.c_str()), 0);
    }
  }

  // Makes dir the current folder for the rest of the test; TearDown goes
  // back to the one before.
  void EnterFolder(const std::string& dir) {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    if (before_.empty()) before_ = here;
    ASSERT_EQ(chdir(dir.c_str()), 0) << dir;
  }

  static std::string ReadText(const std::string& path) { return testkit::ReadText(path); }
  static void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }
  // The lines of a log file without their "\r\n".
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      if (end == std::string::npos) {
        lines.push_back(text.substr(start));
        break;
      }
      lines.push_back(text.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }
  // The log file of this test program in the common product folder.
  std::string LogPath() const { return common_ + "/KOVATEL/log/test_base.log"; }

  std::string dir_, common_, user_, tmp_;

 private:
  std::string before_;  // the current folder before EnterFolder
};
