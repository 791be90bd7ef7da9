// A plug-in whose StartRequest or Start fails (a C++ exception, SIGSEGV,
// SIGBUS, SIGFPE in its own code) ends its own dialog with a clear log line;
// the host and the dialogs beside it go on. A fault in the host itself ends
// the process with a clear line.
#include <gtest/gtest.h>

#include "faults_fixture.h"
#include "host_testkit.h"
#include "logged.h"

namespace {

using faults::Has;
using faults::Lines;

class PluginCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_ = faults::LoadPlugin("kvtestplug.kvd");
    ASSERT_NE(plugin_, nullptr);
    ASSERT_TRUE(host_.ok());
    HostDialogBind(nullptr);  // dialogs run on threads of their own
  }
  void TearDown() override { HostPluginUnload(plugin_); }
  HostCallSetup Call(const std::string& mode, int64_t hangupMs = -1) {
    HostCallSetup setup = HostTestContext::DefaultSetup();
    setup.calledNumber = mode;
    setup.callerNumber = "0301234567";
    setup.line.hangupMs = hangupMs;
    return setup;
  }
  HostPlugin* plugin_ = nullptr;
  HostTestContext host_;
};

TEST_F(PluginCrash, EachFailureEndsItsDialogAndTheHostTakesTheNextCall) {
  struct Case {
    const char* mode;
    const char* entry;
    const char* why;  // start of what the log and the transcript say
  };
  const Case cases[] = {
      {"throw", "Start", "the exception \"kvtestplug gives up\""},
      {"throw-request", "StartRequest", "an exception of an unknown type"},
      {"segv", "Start", "SIGSEGV at address 0x8"},
      {"bus", "Start", "SIGBUS at address 0x"},
      {"fpe", "Start", "SIGFPE at address 0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const HostCallReport report = HostOfferCall(plugin_, Call(c.mode), host_.db());
    const Lines& t = report.transcript;
    EXPECT_EQ(report.failure.rfind(c.why, 0), 0u) << report.failure;
    EXPECT_TRUE(Has(t, std::string(c.entry) + " crashed: " + c.why)) << faults::Dump(t);
    EXPECT_FALSE(Has(t, "still here")) << faults::Dump(t);
    if (std::string(c.entry) == "Start") {
      // The caller heard the plug-in up to its fault; the host hung up.
      EXPECT_TRUE(Has(t, "play text \"about to fail\"")) << faults::Dump(t);
      EXPECT_TRUE(Has(t, "hangup")) << faults::Dump(t);
    }
    EXPECT_TRUE(t.back().find(" end") != std::string::npos) << faults::Dump(t);
    // The line names the plug-in by its path, so it may be cut in a deep
    // checkout: looked for as the log holds it.
    EXPECT_TRUE(faults::Logged(testkit::AsLogged("error: kvhost: " + plugin_->path + " crashed in " + c.entry +
                                                 " of the dialog \"KOVATEL Test\" from \"0301234567\": " +
                                                 report.failure + "; the dialog is ended, the host goes on")));

    // The same plug-in takes the next call as if nothing had happened.
    HostCallSetup next = Call("digits");
    next.line.keys = {{1000, '4'}, {1500, '2'}};
    const HostCallReport after = HostOfferCall(plugin_, next, host_.db());
    EXPECT_TRUE(after.failure.empty()) << after.failure;
    EXPECT_TRUE(Has(after.transcript, "play text \"keys 42\"")) << faults::Dump(after.transcript);
  }
}

// A dialog that crashes while others run beside it takes none of them along.
TEST_F(PluginCrash, DialogsBesideACrashRunToTheirEnd) {
  std::vector<HostCallSetup> calls = {Call("pause", 30000), Call("segv"), Call("pause", 20000),
                                      Call("throw"), Call("pause", 10000)};
  const std::vector<HostCallReport> reports = HostOfferCalls({plugin_}, calls, host_.db());
  ASSERT_EQ(reports.size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].calledNumber);
    const bool crashes = calls[i].calledNumber != "pause";
    EXPECT_EQ(reports[i].failure.empty(), !crashes) << reports[i].failure;
    if (!crashes) {
      EXPECT_TRUE(reports[i].hungUp);
      EXPECT_TRUE(Has(reports[i].transcript, "caller hangs up")) << faults::Dump(reports[i].transcript);
      EXPECT_TRUE(reports[i].transcript.back().find(" end") != std::string::npos);
    }
  }
}

// A fault outside the plug-in's own code (here: the host reading a bad
// pointer the plug-in handed over) leaves the host in an unknown state: the
// process ends with a clear line instead of going on.
TEST_F(PluginCrash, AFaultInsideTheHostEndsTheProcessWithAClearLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(HostOfferCall(plugin_, Call("hostcrash"), host_.db()),
               "kvhost: fatal: a fault signal outside the code of a plug-in's dialog");
}

}  // namespace
