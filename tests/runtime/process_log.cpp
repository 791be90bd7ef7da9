// The log of this test program lies in the process's own product folder,
// whichever test writes the first line: the log works its path out once per
// process, and some tests point the product folder elsewhere while they run.
// Tests that read the log find it where LogGetFilePath says.
#include <gtest/gtest.h>

#include "log.h"
#include "sqlite_host_fixture.h"

namespace {

class ProcessLog : public testing::Environment {
 public:
  void SetUp() override {
    fixture::ScratchEnvironment();
    Log("test_runtime starts");
    LogFlush();
  }
};

testing::Environment* const kProcessLog = testing::AddGlobalTestEnvironment(new ProcessLog);

}  // namespace
