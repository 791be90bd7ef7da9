// Every test of this program ends with the process's own folder variables:
// some fixtures point the product folder at a folder of their own and leave
// it so, and a test run after them in the same process would read and write
// there (and look for the log where it is not).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

constexpr const char* kFolderVariables[] = {"KOVA_COMMON_APPDATA", "XDG_DATA_HOME", "TMPDIR", "HOME"};

class FolderRestorer : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    saved_.clear();
    for (const char* name : kFolderVariables) {
      const char* value = getenv(name);
      saved_.push_back({value != nullptr, value ? value : ""});
    }
  }
  void OnTestEnd(const testing::TestInfo&) override {
    if (saved_.size() != std::size(kFolderVariables)) return;
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i].first)
        setenv(kFolderVariables[i], saved_[i].second.c_str(), 1);
      else
        unsetenv(kFolderVariables[i]);
    }
  }
  std::vector<std::pair<bool, std::string>> saved_;  // set, value
};

const bool kRestorerAdded = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new FolderRestorer);
  return true;
}();

}  // namespace
