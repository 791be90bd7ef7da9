// The call-back on request end to end: a network client's request through
// kvhost, checked by its transcript (status and progress as the host reads
// them back), the host's log lines and the call-log row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_scenario.h"

namespace {

using e2e::Edit;
using e2e::Lines;
using e2e::ScenarioRun;

// The transcript line of a played prompt: Prompt("p_bye") gives play text "P p_bye", the form each
// test counts or orders prompts by.
std::string Prompt(const std::string& label) { return "play text \"P " + label + "\""; }

// Each call runs redialer/request.scn in a fresh scratch folder, so the cases of a loop share no
// database, transcript or host output.
ScenarioRun Redialer(const std::vector<Edit>& edits = {}) { return e2e::RunScenario("redialer", "request", edits); }

// The lines are added after the [sql] section's own lines, not in their place.
Edit Sql(const std::string& lines) { return {"sql", lines}; }
// Adds key = value lines at the end of the scenario's [request] section, keeping the lines already
// there.
Edit Field(const std::string& lines) { return {"request", lines}; }
// Replaces the whole [line] section, so only the given call outcomes drive the line; an empty text
// would remove the section.
Edit LineOf(const std::string& lines) { return {"line", lines, true}; }

// One text a row, newest first by sortid, as userid|phone_remote|phone_local|called|result; a NULL
// column shows as nothing, so "0|0301234567|0307654321||Redialer" has no called name.
Lines Logfile(const ScenarioRun& run) {
  return run.Rows("SELECT userid, phone_remote, phone_local, called, result FROM logfile ORDER BY sortid DESC");
}

// The config row sets the set-up time shown as "(set-up 45 s)"; without it the connect line shows
// 20 s. Traced times: dial at 14:05:00, answered at :08, prompts and pauses until 10.340, joined 5
// s later, request end 2 s after that, and the joined call ends 180 s after 15.340, at
// 14:08:15.340.
TEST(RedialerRequest, TheMainRoadCallsBothPartiesAndJoinsThem) {
  ScenarioRun run = Redialer({Sql("INSERT OR REPLACE INTO config (label, value) VALUES ('connsetup_timeout', '45')")});
  EXPECT_TRUE(run.InOrder({"14:05:00.000 request redialer.kvd from \"192.168.0.7\"", "volume 100",
                           "14:05:00.000 dial 0301234567 presenting the line's number", "14:05:08.000 call connected",
                           "play pause 1000 ms", Prompt("p_connecting"), "play pause 500 ms",
                           "14:05:10.340 connect 0307654321 (set-up 45 s) presenting the line's number",
                           "14:05:15.340 connect joined", "14:05:17.340 request end status 200 progress 2",
                           "14:08:15.340 0307654321 hangs up",
                           "14:08:15.340 joined call with 0307654321 ended after 180 s"}))
      << run.Dump();
  // A successful join never plays the failure prompt.
  EXPECT_EQ(run.Count(Prompt("p_callfailed")), 0);
  // The one row of a success names no called user and has the bare result text.
  EXPECT_EQ(Logfile(run), Lines{"0|0301234567|0307654321||Redialer"});
  EXPECT_TRUE(run.Logged("KOVATEL Redialer: connect from 0301234567 to 0307654321"));
}

// Both numbers empty logs only the destination message, so the destination is checked first and
// its failure ends the request before the source is looked at.
TEST(RedialerRequest, MissingNumbersAreABadRequestWithoutARow) {
  struct Case {
    const char* source;
    const char* target;
    const char* logged;
    const char* notLogged;
  } cases[] = {
      {"0301234567", "", "destination number missing", "originating number missing"},
      {"", "0307654321", "originating number missing", "destination number missing"},
      {"", "", "destination number missing", "originating number missing"},
  };
  // Each case ends with status 400 one second after the request, dials nothing and leaves the call
  // log empty.
  for (const Case& c : cases) {
    ScenarioRun run = Redialer({Field(std::string("SourceId = ") + c.source + "\nTargetId = " + c.target)});
    EXPECT_GE(run.Find("14:05:01.000 request end status 400 progress 0"), 0) << c.logged << "\n" << run.Dump();
    EXPECT_TRUE(run.Logged(std::string("KOVATEL Redialer: ") + c.logged)) << c.logged;
    EXPECT_FALSE(run.Logged(c.notLogged)) << c.logged;
    EXPECT_EQ(run.Count("dial "), 0);
    EXPECT_TRUE(Logfile(run).empty()) << c.logged;
  }
}

// An unknown or empty user name ends at 14:05:00.000 with an empty called column; a found user
// with a wrong password or forbidden target ends at 14:05:01.000 and names the account.
TEST(RedialerRequest, LoginFailuresAreForbidden) {
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    const char* row;        // called|result
    const char* logged;
    const char* endsAt;     // an unknown user ends at once, the others after the closing pause
  } cases[] = {
      {"unknown user", {Field("User = hmeier")}, "|Redialer: Benutzer hmeier unbekannt",
       "user <hmeier> not found", "14:05:00.000"},
      {"empty user name", {Field("User ="), Sql("UPDATE account SET dbusername = ''")}, "|Redialer: Benutzer  unbekannt",
       "user <> not found", "14:05:00.000"},
      {"user name that tries SQL", {Field("User = x' OR '1'='1")},
       "|Redialer: Benutzer x' OR '1'='1 unbekannt", "user <x' OR '1'='1> not found", "14:05:00.000"},
      {"wrong password", {Field("Password = falsch")}, "Peter Schulz|Redialer: Passwort falsch", "wrong password",
       "14:05:01.000"},
      {"empty password on both sides", {Field("Password ="), Sql("UPDATE account SET dbpassword = ''")},
       "Peter Schulz|Redialer: Passwort falsch", "wrong password", "14:05:01.000"},
      // The row of a logged-in user names the account.
      {"forbidden target", {Field("TargetId = 009001234567")},
       "Peter Schulz|Redialer: Zielnummer nicht erlaubt", "target number <009001234567> is forbidden", "14:05:01.000"},
  };
  // Every case leaves exactly one logfile row, compared as its called|result pair.
  for (const Case& c : cases) {
    ScenarioRun run = Redialer(c.edits);
    EXPECT_GE(run.Find(std::string(c.endsAt) + " request end status 403 progress 0"), 0) << c.name << "\n"
                                                                                          << run.Dump();
    EXPECT_TRUE(run.Logged(std::string("KOVATEL Redialer: ") + c.logged)) << c.name;
    EXPECT_EQ(run.Count("dial "), 0) << c.name;
    // The name holding quotes and OR comes back in the row unchanged, stored as a plain text like
    // any other unknown name.
    EXPECT_EQ(run.Rows("SELECT called, result FROM logfile"), Lines{c.row}) << c.name;
  }
  // The password is compared without regard to case (the table is shared
  // with the web front end, which stores it so).
  ScenarioRun upper = Redialer({Field("Password = GEHEIM")});
  EXPECT_GE(upper.Find("request end status 200"), 0) << upper.Dump();
}

TEST(RedialerRequest, EachReasonOfTheFirstLeg) {
  struct Case {
    const char* reason;
    int status;
    const char* logged;
  } cases[] = {
      {"0", 603, "0301234567: no answer"},       {"0x3490", 603, "0301234567: no answer"},
      {"0x3481", 604, "0301234567: bad address"}, {"0x349C", 604, "0301234567: bad address"},
      {"0x3491", 602, "0301234567 busy"},         {"0x3492", 608, "0301234567 not connected"},
      {"0x34A2", 601, "0301234567: no free line"}, {"0x349B", 600, "callback failed (349b)"},
      {"0x3493", 600, "callback failed (3493)"},
  };
  for (const Case& c : cases) {
    // The line rejects the dial 30 s after it starts, so each case ends at 14:05:31.000 with
    // progress 0.
    ScenarioRun run = Redialer({LineOf(std::string("call ") + c.reason + " after 30")});
    EXPECT_GE(run.Find("14:05:31.000 request end status " + std::to_string(c.status) + " progress 0"), 0)
        << c.reason << "\n" << run.Dump();
    EXPECT_TRUE(run.Logged(std::string("KOVATEL Redialer: ") + c.logged)) << c.reason;
    EXPECT_EQ(run.Count("connect "), 0) << c.reason;
    EXPECT_EQ(run.Count("play "), 0) << c.reason;  // nobody to hear a prompt
    // Every failing first leg leaves the same row, whatever the reason; the reason shows only in
    // the status and the log line.
    EXPECT_EQ(Logfile(run), Lines{"0|0301234567|0307654321|Peter Schulz|Redialer: Rückruf fehlgeschlagen"})
        << c.reason;
  }
}

// The answered party hears p_callfailed, then a reason prompt when the case has one, then p_bye;
// 0x3492 and 0x349B share not connected, while 0x34AA has no prompt and logs its code as an error.
TEST(RedialerRequest, EachReasonOfTheSecondLeg) {
  struct Case {
    const char* reason;
    int status;
    const char* logged;
    const char* message;
    const char* prompt;  // "" none
  } cases[] = {
      {"0", 603, "0307654321: no answer", "Teilnehmer antwortet nicht", "p_noanswer"},
      {"0x3490", 603, "0307654321: no answer", "Teilnehmer antwortet nicht", "p_noanswer"},
      {"0x3491", 602, "0307654321 busy", "Anschluss besetzt", "p_busy"},
      {"0x3492", 608, "0307654321 not connected", "Anschluss nicht verbunden", "p_nophone"},
      {"0x349B", 608, "0307654321 not connected", "Anschluss nicht verbunden", "p_nophone"},
      {"0x3481", 604, "0307654321: bad address", "Nummer falsch", "p_numberwrong"},
      {"0x3483", 604, "0307654321: bad address", "Nummer falsch", "p_numberwrong"},
      {"0x349C", 604, "0307654321: bad address", "Nummer falsch", "p_numberwrong"},
      {"0x34A2", 601, "0307654321: no free line", "Keine freie Leitung", "p_nofreeline"},
      {"0x3301", 601, "0307654321: no free line", "Keine freie Leitung", "p_nofreeline"},
      {"0x34AA", 600, "0307654321: error (34aa)", "Verbindungsfehler (34aa)", ""},
  };
  for (const Case& c : cases) {
    // The first leg is answered after 8 s and the second fails 10 s later, so progress is 2 when
    // the request ends.
    ScenarioRun run = Redialer({LineOf(std::string("call connected after 8\nconnect ") + c.reason + " after 10")});
    Lines expected = {"connect 0307654321", "connect failed", Prompt("p_callfailed"), "play pause 500 ms"};
    // An empty prompt text marks the case without a reason prompt; its sequence goes from the
    // first pause straight to p_bye.
    if (*c.prompt) {
      expected.push_back(Prompt(c.prompt));
      expected.push_back("play pause 500 ms");
    }
    expected.push_back(Prompt("p_bye"));
    expected.push_back("request end status " + std::to_string(c.status) + " progress 2");
    EXPECT_TRUE(run.InOrder(expected)) << c.reason;
    // No reason prompt but the case's own plays; for 0x34AA none of the five does.
    for (const char* other : {"p_noanswer", "p_busy", "p_nophone", "p_numberwrong", "p_nofreeline"}) {
      if (std::string(other) != c.prompt) {
        EXPECT_EQ(run.Count(Prompt(other)), 0) << c.reason << " " << other;
      }
    }
    EXPECT_TRUE(run.Logged(std::string("KOVATEL Redialer: ") + c.logged)) << c.reason;
    EXPECT_EQ(Logfile(run), Lines{std::string("0|0301234567|0307654321|Peter Schulz|Redialer: ") + c.message})
        << c.reason;
    EXPECT_EQ(run.Count("joined call"), 0) << c.reason;
  }
}

// The same local abort ends with status 200 for packet version 15 and 201 for 16 and 32, with no
// prompts played either way.
TEST(RedialerRequest, TheUsersAbortByPacketVersion) {
  struct Case {
    const char* version;
    int status;
  } cases[] = {{"15", 200}, {"16", 201}, {"32", 201}};
  for (const Case& c : cases) {
    ScenarioRun run = Redialer({Field(std::string("Version = ") + c.version),
                                LineOf("call connected after 8\nconnect abort 0x3490 after 3")});
    EXPECT_TRUE(run.InOrder({"connect failed 0x3490 (local abort)",
                             "request end status " + std::to_string(c.status) + " progress 2"}))
        << c.version << "\n" << run.Dump();
    EXPECT_EQ(run.Count(Prompt("p_callfailed")), 0) << c.version;
    EXPECT_EQ(run.Count(Prompt("p_bye")), 0) << c.version;
    // The log and the row name the abort, not the 0x3490 reason the connect failed with.
    EXPECT_TRUE(run.Logged("KOVATEL Redialer: 0307654321: user abort")) << c.version;
    EXPECT_EQ(Logfile(run), Lines{"0|0301234567|0307654321|Peter Schulz|Redialer: Vorgang abgebrochen"})
        << c.version;
  }
}

// The party called back hangs up while the target is being connected: the
// host ends the attempt then, whatever the target would have done later,
// and tells the plug-in that the local party gave up; the request ends on
// the user's abort road.
TEST(RedialerRequest, ThePartyCalledBackHangingUpDuringTheSetUpAbortsIt) {
  // The target's outcomes differ (answer, busy, no answer), yet each run must look the same, since
  // the hangup at 12 s cuts the set-up short first.
  const char* outcomes[] = {"connected after 15", "0x3491 after 15", "0x3490 after 60"};
  for (const char* outcome : outcomes) {
    ScenarioRun run = Redialer({LineOf(std::string("call connected after 8\nconnect ") + outcome + "\nat 12 hangup")});
    // The request ends 2 s after the abort, at 14:05:14.000, with status 201 as in the user's
    // abort of a version 16 or later packet.
    EXPECT_TRUE(run.InOrder({"14:05:10.340 connect 0307654321 (set-up 20 s)", "14:05:12.000 caller hangs up",
                             "14:05:12.000 connect failed 0x3490 (local abort)",
                             "14:05:14.000 request end status 201 progress 2"}))
        << outcome << "\n" << run.Dump();
    EXPECT_EQ(run.Count("joined"), 0) << outcome;
    EXPECT_EQ(run.Count(Prompt("p_callfailed")), 0) << outcome;
    EXPECT_TRUE(run.Logged("KOVATEL Redialer: 0307654321: user abort")) << outcome << "\n" << run.hostOutput;
    EXPECT_EQ(Logfile(run), Lines{"0|0301234567|0307654321|Peter Schulz|Redialer: Vorgang abgebrochen"}) << outcome;
  }
}

// Replacing [request] by no lines removes it, and the added [call] section gives caller and called
// numbers.
TEST(RedialerRequest, ACallWithoutARequestPacketEndsAtOnce) {
  ScenarioRun run = e2e::RunScenario("redialer", "request",
                                     {{"request", "", true}, {"call", "caller = 0301234567\ncalled = 600"}});
  // Without a [request] the host offers a plain call: no packet hangs on it.
  EXPECT_EQ(run.transcript, (Lines{"14:05:00.000 offer call from \"0301234567\" to \"600\"",
                                   "14:05:00.000 startrequest 0", "14:05:00.000 end"}))
      << run.Dump();
  // A plain call that never became a request leaves no call-log row.
  EXPECT_TRUE(Logfile(run).empty());
}

}  // namespace
