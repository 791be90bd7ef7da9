// Scratch folders of a test: each a new empty folder below the process's own
// scratch folder (KOVA_TEST_TMP, which tests/test_main.cpp sets up per
// process), with a short name: the product bounds its paths, so a test's
// folders must not grow with the names of its tests. A folder is removed when
// its test ends without a failure; a failing test keeps it for a look and
// says where it is.
#pragma once
#include <string>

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

// The listener that removes the folders of a passed test; test_main.cpp
// hands it to GoogleTest.
testing::TestEventListener* NewScratchCleaner();

}  // namespace testkit
