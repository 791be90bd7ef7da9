// Scratch folders of a test: each a new empty folder below the process's own
// scratch folder (KOVA_TEST_TMP, which tests/test_main.cpp sets up per
// process), with a short name: the product bounds its paths, so a test's
// folders must not grow with the names of its tests. A folder is removed when
// its test ends without a failure; a failing test keeps it for a look and
// says where it is.
#pragma once
#include <memory>
#include <string>
#include <vector>

namespace testing {
class TestEventListener;
}

namespace testkit {

// A new empty folder "<prefix>.XXXXXX" for the running test.
std::string ScratchDir(const std::string& prefix = "scratch");

// Makes the folders "common", "user" and "tmp" in dir and points the
// product's application-data, per-user and temp folders
// (KOVA_COMMON_APPDATA, XDG_DATA_HOME, TMPDIR) at them.
void PointProductFolders(const std::string& dir);

// ScratchDir with the product's folders pointed into it.
std::string ProductScratchDir(const std::string& prefix);

// Sets an environment variable for the life of the object; it gets back the
// value it had before (or is unset again).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, before_;
  bool wasSet_ = false;
};

// A fresh scratch folder with the product's folders pointed into it for the
// life of the object; the variables get back the values they had before, so
// the next test in the same process starts from the process's own folders.
class OwnProductFolders {
 public:
  explicit OwnProductFolders(const std::string& prefix);
  ~OwnProductFolders();
  OwnProductFolders(const OwnProductFolders&) = delete;
  OwnProductFolders& operator=(const OwnProductFolders&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> saved_;
  std::string dir_;
};

// The listener that removes the folders of a passed test; test_main.cpp
// hands it to GoogleTest.
testing::TestEventListener* NewScratchCleaner();

}  // namespace testkit
