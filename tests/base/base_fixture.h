// A scratch folder per test, with the application-data and temp folders of
// the product pointed into it, so that no test writes outside it.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// A new empty folder "<prefix>.<pid>.<test name>" below the scratch folder,
// for fixtures that lay out the product folders their own way.
inline std::filesystem::path FreshTestFolder(const std::string& prefix) {
  const char* tmp = getenv("KOVA_TEST_TMP");
  std::filesystem::path dir =
      std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
      (prefix + "." + std::to_string(getpid()) + "." +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Every test of the base library needs a process of its own, as CTest gives
// it (gtest_discover_tests): the log, the profile, the event-log report and
// the lock records set themselves up once per process and keep that state
// for the rest of it, so a test run after another one in the same process
// sees the earlier test's folders and set-up. Tests that must see a set-up
// more than once run it in a child process (ForkChild, RunCopy).
class BaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* root = getenv("KOVA_TEST_TMP");
    std::string base = root && *root ? root : "/tmp";
    mkdir(base.c_str(), 0775);
    std::string tmpl = base + "/base.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    common_ = dir_ + "/common";
    user_ = dir_ + "/user";
    tmp_ = dir_ + "/tmp";
    mkdir(common_.c_str(), 0775);
    mkdir(user_.c_str(), 0775);
    mkdir(tmp_.c_str(), 0775);
    setenv("KOVA_COMMON_APPDATA", common_.c_str(), 1);
    setenv("XDG_DATA_HOME", user_.c_str(), 1);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }

  // A passing test leaves nothing behind; a failing one keeps its folder.
  void TearDown() override {
    if (!HasFailure() && !dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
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
};
