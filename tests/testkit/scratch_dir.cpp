/*
 * Scratch folders for tests, and the environment that points the product into them. ScratchDir
 * records each new folder in a mutex-guarded list. At each test's end, the listener from
 * NewScratchCleaner takes that list: it removes the folders of a passing test and prints those of
 * a failing one. ScopedEnv and OwnProductFolders set variables and restore them when destroyed.
 */
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

namespace testkit {

namespace {

namespace fs = std::filesystem;

std::mutex gMutex;
std::vector<std::string> gMade;  // folders of the running test

class ScratchCleaner : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& info) override {
    std::vector<std::string> made;
    {
      std::lock_guard<std::mutex> lock(gMutex);
      // Swapping under the lock empties the list for the next test and lets the removal run
      // without holding the lock.
      made.swap(gMade);
    }
    if (info.result()->Failed()) {
      for (const std::string& dir : made)
        std::fprintf(stderr, "%s.%s: scratch folder kept: %s\n", info.test_suite_name(), info.name(), dir.c_str());
      return;
    }
    std::error_code ec;
    for (const std::string& dir : made) fs::remove_all(dir, ec);
  }
};

}  // namespace

std::string ScratchDir(const std::string& prefix) {
  const char* root = getenv("KOVA_TEST_TMP");
  // An unset or empty KOVA_TEST_TMP falls back to the system temp folder.
  fs::path base = root && *root ? fs::path(root) : fs::temp_directory_path();
  std::error_code ec;
  fs::create_directories(base, ec);
  std::string templ = (base / (prefix + ".XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place. On failure the returned path still ends in .XXXXXX and
  // is not recorded for clean-up.
  if (!mkdtemp(templ.data())) {
    ADD_FAILURE() << "cannot make the scratch folder " << templ;
    return templ;
  }
  std::lock_guard<std::mutex> lock(gMutex);
  gMade.push_back(templ);
  return templ;
}

void PointProductFolders(const std::string& dir) {
  const std::pair<const char*, const char*> folders[] = {
      {"KOVA_COMMON_APPDATA", "common"}, {"XDG_DATA_HOME", "user"}, {"TMPDIR", "tmp"}};
  for (const auto& [variable, sub] : folders) {
    const std::string path = dir + "/" + sub;
    std::error_code ec;
    fs::create_directories(path, ec);
    setenv(variable, path.c_str(), 1);
  }
}

std::string ProductScratchDir(const std::string& prefix) {
  std::string dir = ScratchDir(prefix);
  PointProductFolders(dir);
  return dir;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // The old value is copied before setenv, which may overwrite the string that getenv returned.
  const char* before = getenv(name);
  wasSet_ = before != nullptr;
  if (before) before_ = before;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (wasSet_)
    setenv(name_.c_str(), before_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

OwnProductFolders::OwnProductFolders(const std::string& prefix) : dir_(ScratchDir(prefix)) {
  for (const auto& [variable, sub] : {std::pair{"KOVA_COMMON_APPDATA", "/common"},
                                      std::pair{"XDG_DATA_HOME", "/user"}, std::pair{"TMPDIR", "/tmp"}}) {
    std::error_code ec;
    fs::create_directories(dir_ + sub, ec);
    saved_.push_back(std::make_unique<ScopedEnv>(variable, dir_ + sub));
  }
}

OwnProductFolders::~OwnProductFolders() {
  // Back in the order they were set.
  while (!saved_.empty()) saved_.pop_back();
}

// GoogleTest's listener list takes ownership of the listener once it is appended.
testing::TestEventListener* NewScratchCleaner() { return new ScratchCleaner; }

}  // namespace testkit
