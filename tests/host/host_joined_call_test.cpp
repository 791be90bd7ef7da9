// The joined call: a party joined by ConnectTo stays on after Start returned
// until one side hangs up or the line is cut, and the transcript shows the
// number presented on each outgoing call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "host_line.h"
#include "host_scenario.h"
#include "host_testkit.h"

namespace {

::testing::AssertionResult Has(const std::vector<std::string>& lines, const std::string& line) {
  // On failure, the message lists the whole transcript, one indented line per entry, so a
  // mismatched time or wording can be seen.
  if (std::find(lines.begin(), lines.end(), line) != lines.end()) return ::testing::AssertionSuccess();
  std::string all;
  for (const std::string& l : lines) all += "\n  " + l;
  return ::testing::AssertionFailure() << "no line \"" << line << "\" in:" << all;
}

TEST(HostJoinedCall, GoesOnAfterStartUntilASideHangsUp) {
  // The clock starts at 12:00:00 and ConnectTo joins at 12:00:02. In the first case the party
  // hangs up 95 s after joining, at 12:01:37. A caller who leaves at 60 s ends the joined call
  // after 58 s. A 600 s limit cuts the line at 12:10:00, after 598 s of joined call.
  struct Case {
    const char* name;
    int64_t talkMs;            // the joined party's hang-up after joining; -1 never
    int64_t callerHangupMs;    // the caller's, from the start; -1 never
    int64_t limitMs;
    std::vector<std::string> expected;
  } cases[] = {
      {"joined party hangs up", 95000, -1, 4 * 3600 * 1000,
       {"12:00:04.000 joined call with 0302222 goes on", "12:01:37.000 0302222 hangs up",
        "12:01:37.000 joined call with 0302222 ended after 95 s"}},
      {"caller hangs up first", 95000, 60000, 4 * 3600 * 1000,
       {"12:01:00.000 caller hangs up", "12:01:00.000 joined call with 0302222 ended after 58 s"}},
      {"nobody hangs up", -1, -1, 600 * 1000,
       {"12:10:00.000 line cut after 600 s", "12:10:00.000 joined call with 0302222 ended after 598 s"}},
      {"ended while Start still ran", -1, 3000, 600 * 1000,
       {"12:00:02.000 connect joined", "12:00:03.000 caller hangs up",
        "12:00:03.000 joined call with 0302222 ended after 1 s"}},
      // The caller's hang-up ends the set-up at once.
      {"caller gone before the join", -1, 1500, 600 * 1000,
       {"12:00:01.500 caller hangs up", "12:00:01.500 connect failed 0x3490 (local abort)"}},
  };
  for (const Case& c : cases) {
    HostCallSetup setup = HostTestContext::DefaultSetup();
    HostCallOutcome joined;
    joined.talkMs = c.talkMs;
    setup.line.connects = {joined};
    setup.line.hangupMs = c.callerHangupMs;
    setup.line.keys = {{30000, '5'}};  // typed during the call: for the other party
    setup.limitMs = c.limitMs;
    HostTestContext host(setup);
    DialogContext* ctx = host.ctx();
    const int result = ctx->ConnectTo(ctx, "0302222", 0, 20);
    ClockSleep(2000);  // what Start does before it returns
    HostLineCarryJoinedCall(host.dialog());
    const std::vector<std::string> transcript = host.Transcript();
    for (const std::string& line : c.expected) EXPECT_TRUE(Has(transcript, line)) << c.name;
    // When the caller leaves within the first 4 s, before Start returns, the transcript must not
    // claim the joined call goes on.
    if (c.callerHangupMs >= 0 && c.callerHangupMs <= 4000) {
      EXPECT_FALSE(Has(transcript, "12:00:04.000 joined call with 0302222 goes on")) << c.name;
    }
    // Every case, whether a side hung up or the line was cut, leaves the hang-up flag set.
    EXPECT_EQ(ctx->HangupFlag, 1) << c.name;
    int ends = 0;
    // Exactly one "ended after" line is written when ConnectTo succeeded, and none when the caller
    // left before the join made ConnectTo fail.
    for (const std::string& line : transcript) ends += line.find("ended after") != std::string::npos;
    EXPECT_EQ(ends, result ? 1 : 0) << c.name;
  }
}

TEST(HostJoinedCall, InRealTimeTheJoinedCallEndsWithStart) {
  HostCallSetup setup = HostTestContext::DefaultSetup();
  // In real time, the joined party's hour of talking is not waited for. The joined call ends as
  // soon as it is carried, after 0 s.
  setup.virtualTime = false;
  HostCallOutcome joined;
  joined.setupMs = 10;
  joined.talkMs = 3600 * 1000;
  setup.line.connects = {joined};
  HostTestContext host(setup);
  DialogContext* ctx = host.ctx();
  ASSERT_EQ(ctx->ConnectTo(ctx, "0302222", 0, 20), 1);
  HostLineCarryJoinedCall(host.dialog());
  EXPECT_EQ(ctx->HangupFlag, 1);
  const std::vector<std::string> t = host.Transcript();
  ASSERT_FALSE(t.empty());
  EXPECT_NE(t.back().find("joined call with 0302222 ended after 0 s"), std::string::npos) << t.back();
}

TEST(HostJoinedCall, ACallWithoutAJoinedPartyEndsWithStart) {
  HostTestContext host;
  DialogContext* ctx = host.ctx();
  ASSERT_EQ(ctx->MakeCall(ctx, 0, "0301111", 0), 1);
  const size_t before = host.Transcript().size();
  // Without a joined party, carrying adds no transcript line and leaves the hang-up flag clear.
  HostLineCarryJoinedCall(host.dialog());
  EXPECT_EQ(host.Transcript().size(), before);
  EXPECT_EQ(ctx->HangupFlag, 0);
}

TEST(HostJoinedCall, TheTranscriptShowsTheNumberPresented) {
  struct Case {
    const char* presented;
    const char* shown;
  } cases[] = {
      {"", "presenting the line's number"},
      {"remote", "presenting \"0301234567\""},
      {"REMOTE", "presenting \"0301234567\""},
      {"0309999", "presenting \"0309999\""},
  };
  // The empty string names the line's own number. "remote" and "REMOTE" both show the same number,
  // so the keyword is matched regardless of case, and any other text is shown as it is given. The
  // dial is logged at 12:00:00 and the connect 2 s later, after MakeCall's default set-up.
  for (const Case& c : cases) {
    HostCallSetup setup = HostTestContext::DefaultSetup();
    setup.presentedNumber = c.presented;
    HostTestContext host(setup);
    DialogContext* ctx = host.ctx();
    ctx->MakeCall(ctx, 0, "0301111", 0);
    ctx->ConnectTo(ctx, "0302222", 0, 20);
    const std::vector<std::string> t = host.Transcript();
    EXPECT_TRUE(Has(t, std::string("12:00:00.000 dial 0301111 ") + c.shown)) << c.presented;
    EXPECT_TRUE(Has(t, std::string("12:00:02.000 connect 0302222 (set-up 20 s) ") + c.shown)) << c.presented;
  }
}

TEST(HostJoinedCall, ScenarioOutcomesWithATalkingTime) {
  const char* text =
      "[call]\nplugin = /opt/x.kvd\n"
      "[line]\n"
      "call connected hangup 30\n"
      "connect connected after 3 hangup 95.5\n"
      "connect connected\n";
  HostScenario sc;
  std::string error;
  // "hangup 30" becomes a talking time of 30000 ms, "after 3" a set-up of 3000 ms and "hangup
  // 95.5" 95500 ms. A connect line without a hang-up gets -1.
  ASSERT_EQ(HostScenarioParse(text, "/", "", &sc, &error), 1) << error;
  ASSERT_EQ(sc.setup.line.calls.size(), 1u);
  EXPECT_EQ(sc.setup.line.calls[0].talkMs, 30000);
  ASSERT_EQ(sc.setup.line.connects.size(), 2u);
  EXPECT_EQ(sc.setup.line.connects[0].setupMs, 3000u);
  EXPECT_EQ(sc.setup.line.connects[0].talkMs, 95500);
  EXPECT_EQ(sc.setup.line.connects[1].talkMs, -1);
  // These are refused: a failure code followed by a hang-up, a hang-up without a time, "after"
  // placed behind "hangup", and a negative time.
  for (const char* bad : {"connect 0x3491 hangup 5", "connect connected hangup", "connect connected hangup 5 after 3",
                          "call connected hangup -1"}) {
    HostScenario refused;
    EXPECT_EQ(HostScenarioParse(std::string("[call]\nplugin = /x.kvd\n[line]\n") + bad + "\n", "/", "", &refused,
                                &error),
              0)
        << bad;
  }
}

TEST(HostJoinedCall, TheCalledPartyOfMakeCallHangsUpAfterItsTalkingTime) {
  HostCallSetup setup = HostTestContext::DefaultSetup();
  HostCallOutcome answered;
  answered.talkMs = 10000;
  setup.line.calls = {answered};
  HostTestContext host(setup);
  DialogContext* ctx = host.ctx();
  ASSERT_EQ(ctx->MakeCall(ctx, 0, "0301111", 0), 1);
  // The call is answered at 12:00:02, and the called party hangs up 10 s later, at 12:00:12. The
  // 60 s wait for a digit ends there.
  ctx->GetDigit(ctx, 60000);
  EXPECT_TRUE(Has(host.Transcript(), "12:00:12.000 caller hangs up"));
}

}  // namespace
