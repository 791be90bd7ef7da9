// The call-through and call-back point end to end: scripted calls through
// kvhost, checked by their transcript, the host's log lines and the rows of
// the tables ringport and logfile they leave.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e_scenario.h"

namespace {

using e2e::Edit;
using e2e::Lines;
using e2e::ScenarioRun;

// Every prompt expectation is matched through this exact text, so Prompt("p_bye") must appear in
// the transcript as play text "P p_bye"; if the prompt label format changes, only this line needs
// to follow it.
std::string Prompt(const std::string& label) { return "play text \"P " + label + "\""; }

// Passes the name and edits unchanged to e2e::RunScenario in the "ringport" group. The empty
// default runs the named scenario with no edits.
ScenarioRun Ringport(const std::string& name, const std::vector<Edit>& edits = {}) {
  return e2e::RunScenario("ringport", name, edits);
}

// The three builders differ only in the key they give the Edit. LineOf alone sets the Edit's third
// member to true; Sql and CallSetting leave it at its default.
Edit Sql(const std::string& lines) { return {"sql", lines}; }
Edit LineOf(const std::string& lines) { return {"line", lines, true}; }
Edit CallSetting(const std::string& lines) { return {"call", lines}; }

// The call-log rows, oldest first (a later row has a smaller sortid).
Lines Logfile(const ScenarioRun& run) {
  // Each row comes back with its columns joined by "|", for example
  // "0|0301234567|0307654321|Ringport (eingehend)". An empty column shows as nothing between two
  // bars, as phone_local does in the PIN tests.
  return run.Rows("SELECT userid, phone_remote, phone_local, result FROM logfile ORDER BY sortid DESC");
}
// Ordering by phone_remote makes the expected lists stable. An empty number sorts before "*", and
// "*" sorts before any digit, which gives the orders expected in the PIN tests.
Lines RingportRows(const ScenarioRun& run) { return run.Rows("SELECT * FROM ringport ORDER BY phone_remote"); }

// Each plug-in is loaded as a shared object and checked for its title, its flags word and the
// symbols it exports. The flag values are compared as given.
TEST(RingportInfo, TitleAndFlagsOfBothPlugins) {
  struct Case {
    const char* file;
    const char* title;
    int32_t flags;
  } cases[] = {{"ringport.kvd", "KOVATEL Ringport", 0x2061B}, {"redialer.kvd", "KOVATEL Redialer", 0x10061B}};
  for (const Case& c : cases) {
    // RTLD_NOW resolves every undefined symbol at load time, so a module that fails to link gives
    // nullptr here with dlerror's reason. RTLD_LOCAL keeps the first module's symbols from
    // answering the second module's dlsym.
    void* module = dlopen((std::string(KOVA_BIN_DIR) + "/" + c.file).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    // The cast fixes the signature the test relies on: GetInfo writes the flags through its
    // pointer argument and returns the title.
    auto getInfo = reinterpret_cast<const char* (*)(int32_t*)>(dlsym(module, "GetInfo"));
    ASSERT_NE(getInfo, nullptr);
    int32_t flags = 0;
    EXPECT_STREQ(getInfo(&flags), c.title);
    EXPECT_EQ(flags, c.flags);
    // GetInfo must accept nullptr for the flags pointer and still return the same title.
    EXPECT_STREQ(getInfo(nullptr), c.title);
    // Both entry points must resolve on each module; LogfileWrite must not.
    EXPECT_NE(dlsym(module, "StartRequest"), nullptr);
    EXPECT_NE(dlsym(module, "Start"), nullptr);
    EXPECT_EQ(dlsym(module, "LogfileWrite"), nullptr);  // nothing else is exported
    dlclose(module);
  }
}

// Each case gives one caller and at most one ringport row, then reads StartRequest's answer: 2
// takes the call for call-back, 0 answers it as call-through. For example, the abroad number
// 000441234567 gets 0 unless the row's last value is 'yes'.
TEST(RingportStartRequest, CallsBackOnlyAPermittedCallerWhoAskedForIt) {
  struct Case {
    const char* name;
    const char* caller;
    // The text goes between the parentheses of VALUES, so it must hold all eight quoted values in
    // column order.
    const char* row;  // the caller's row, or "" for none
    int answer;
  } cases[] = {
      {"call-back on", "0301234567", "'0301234567', '', '1', 'yes', 'yes', '', '', ''", 2},
      {"call-back written yes", "0301234567", "'0301234567', '', 'YES', 'yes', 'yes', '', '', ''", 2},
      {"internal number", "123", "'123', '', '1', 'yes', '', '', '', ''", 2},
      {"allow_callback off", "0301234567", "'0301234567', '', '1', '', 'yes', '', '', ''", 0},
      {"call-back off", "0301234567", "'0301234567', '', '', 'yes', 'yes', '', '', ''", 0},
      {"redirect mode", "0301234567", "'0301234567', '0307654321', '2', 'yes', 'yes', '', '', ''", 0},
      {"caller abroad not permitted", "000441234567", "'000441234567', '', '1', 'yes', 'yes', '', '', ''", 0},
      {"caller abroad permitted", "000441234567", "'000441234567', '', '1', 'yes', 'yes', '', '', 'yes'", 2},
      {"no row", "0301234567", "", 0},
      {"withheld caller", "", "'', '', '1', 'yes', 'yes', '', '', ''", 0},
      {"caller named *", "*", "'*', '', '1', 'yes', 'yes', '', '', ''", 0},
  };
  for (const Case& c : cases) {
    // Hangups at second 1 on the line and at second 0 on the call-back leg end either path early.
    // The DELETE also removes the "*" row, so "no row" really leaves the table empty.
    std::vector<Edit> edits = {CallSetting(std::string("caller = ") + c.caller), LineOf("at 1 hangup"),
                               {"callback", "at 0 hangup"}, Sql("DELETE FROM ringport")};
    // *c.row is false only for the empty string, which leaves the table empty.
    if (*c.row) edits.push_back(Sql(std::string("INSERT INTO ringport VALUES (") + c.row + ")"));
    ScenarioRun run = Ringport("known_caller", edits);
    // Find gives a transcript index, or -1 when the text is absent, so ">= 0" means "present". The
    // dump follows only when the check fails.
    EXPECT_GE(run.Find("startrequest " + std::to_string(c.answer)), 0) << c.name << "\n" << run.Dump();
    // With answer 2 the transcript must announce the call-back to the caller's number and play no
    // call-through greeting; otherwise the greeting must appear.
    if (c.answer == 2) {
      EXPECT_GE(run.Find("will call back \"" + std::string(c.caller) + "\""), 0) << c.name;
      EXPECT_EQ(run.Count(Prompt("p_hello_callthrough")), 0) << c.name;
    } else {
      EXPECT_GE(run.Find(Prompt("p_hello_callthrough")), 0) << c.name;  // answered as call-through
    }
  }
}

// This runs the unedited scenario. The joined call starts at 14:05:12.840 and the far end hangs up
// at 14:06:47.840, which gives the 95 s in the transcript.
TEST(RingportCallThrough, AKnownCallerIsPutThrough) {
  ScenarioRun run = Ringport("known_caller");
  EXPECT_TRUE(run.InOrder({"startrequest 0", "play pause 700 ms", Prompt("p_hello_callthrough"),
                           "play pause 1000 ms", Prompt("p_enter_phone"), "14:05:06.000 getdigit 15000: 0",
                           "play text \"0\" 60 ms", "getdigit 15000: #", Prompt("p_connecting"),
                           "connect 0307654321 (set-up 20 s) presenting the line's number",
                           "14:05:12.840 connect joined", "joined call with 0307654321 goes on",
                           "14:06:47.840 0307654321 hangs up",
                           "joined call with 0307654321 ended after 95 s", "14:06:47.840 end"}));
  // A known caller is offered the call-back switch, not the PIN.
  EXPECT_EQ(run.Count(Prompt("p_enter_pin")), 0);
  EXPECT_EQ(run.Count(Prompt("p_redial")), 0);  // no number dialled before
  // A successful connect logs the bare result text; the failure tests append ": " and a reason to
  // it.
  EXPECT_EQ(Logfile(run), Lines{"0|0301234567|0307654321|Ringport (eingehend)"});
  // After the call, the caller's row holds the number just dialled as its second value.
  EXPECT_EQ(RingportRows(run), Lines{"0301234567|0307654321|||yes|||"});
  EXPECT_TRUE(run.Logged("KOVATEL Ringport: displaying default number to called party"));
  EXPECT_TRUE(run.Logged("KOVATEL Ringport: Callthrough from 0301234567 to 0307654321"));
}

// Host setting to presentation: empty shows the line's own number, "Remote" shows the caller's
// number, and any other value is shown as given. A redirect row overrides all three.
TEST(RingportCallThrough, TheNumberShownToTheTarget) {
  struct Case {
    const char* presented;
    const char* row;
    const char* transcript;
    const char* log;
  } cases[] = {
      {"", "'0301234567', '', '', '', 'yes', '', '', ''", "presenting the line's number",
       "displaying default number to called party"},
      {"Remote", "'0301234567', '', '', '', 'yes', '', '', ''", "presenting \"0301234567\"",
       "displaying callers number to called party"},
      {"0309999", "'0301234567', '', '', '', 'yes', '', '', ''", "presenting \"0309999\"",
       "displaying 0309999 to called party"},
      // Redirect mode shows the caller's number whatever the host set.
      {"0309999", "'0301234567', '0307654321', '2', '', 'yes', '', '', ''", "presenting \"0301234567\"",
       "displaying callers number to called party"},
  };
  for (const Case& c : cases) {
    // Every case replaces the table with a single row, so the row alone decides the redirect case.
    ScenarioRun run = Ringport("known_caller", {CallSetting(std::string("presented = ") + c.presented),
                                        Sql("DELETE FROM ringport"),
                                        Sql(std::string("INSERT INTO ringport VALUES (") + c.row + ")")});
    // The presentation phrase ends the connect line, so it is matched together with the fixed
    // "(set-up 20 s)" part.
    EXPECT_GE(run.Find(std::string("connect 0307654321 (set-up 20 s) ") + c.transcript), 0)
        << c.presented << "\n" << run.Dump();
    EXPECT_TRUE(run.Logged(std::string("KOVATEL Ringport: ") + c.log)) << c.presented;
  }
}

// A row with '2' as its third value and a target as its second value connects without any number
// being keyed, which is why no p_enter_phone is heard.
TEST(RingportCallThrough, RedirectModeDialsTheLastNumberWithoutAsking) {
  const Edit row = Sql("DELETE FROM ringport");
  const Edit redirect = Sql("INSERT INTO ringport VALUES ('0301234567', '0307654321', '2', '', '', '', '', '')");
  // "connect connected after 4 hangup 30" makes the target answer and then hang up, which gives
  // the 30 s checked below.
  ScenarioRun joined = Ringport("known_caller", {row, redirect, LineOf("connect connected after 4 hangup 30")});
  EXPECT_EQ(joined.Count(Prompt("p_enter_phone")), 0);
  // Not checked against the number policy: the row has no permission at all.
  EXPECT_GE(joined.Find("14:05:03.300 connect 0307654321 (set-up 20 s)"), 0) << joined.Dump();
  EXPECT_TRUE(joined.Logged("KOVATEL Ringport: redirect 0301234567 to 0307654321"));
  EXPECT_GE(joined.Find("joined call with 0307654321 ended after 30 s"), 0);

  // A busy redirect target plays p_busy and then says goodbye. It does not offer another number,
  // because redirect mode has no number entry.
  ScenarioRun busy = Ringport("known_caller", {row, redirect, LineOf("connect 0x3491 after 4")});
  EXPECT_TRUE(busy.InOrder({"connect failed 0x3491", Prompt("p_callfailed"), Prompt("p_busy"),
                            Prompt("p_canthelpyou"), Prompt("p_bye"), "end"}));
  EXPECT_EQ(busy.Count(Prompt("p_other_phonenr")), 0);
  // The failed redirect still writes a log row, with the busy message appended.
  EXPECT_EQ(Logfile(busy), Lines{"0|0301234567|0307654321|Ringport (eingehend): Anschluss besetzt"});
}

// The table holds the reason-to-text mapping the host must keep. 0x3481 and 0x349c share one text.
// Unlisted reasons get "Verbindungsfehler" with their four hex digits, without the 0x prefix, for
// example 0x34aa gives "(34aa)", and no reason prompt.
TEST(RingportCallThrough, EachConnectFailureHasItsTextAndPrompt) {
  struct Case {
    const char* reason;  // as the transcript shows it
    const char* message;
    const char* prompt;  // "" none
  } cases[] = {
      {"0x3490", "Teilnehmer antwortet nicht", "p_noanswer"},
      {"0x3491", "Anschluss besetzt", "p_busy"},
      {"0x3492", "Anschluss nicht verbunden", "p_nophone"},
      {"0x3481", "Nummer falsch", "p_numberwrong"},
      {"0x349c", "Nummer falsch", "p_numberwrong"},
      {"0x34a2", "Keine freie Leitung", "p_nofreeline"},
      {"0x34aa", "Verbindungsfehler (34aa)", ""},
      {"0x3493", "Verbindungsfehler (3493)", ""},
  };
  for (const Case& c : cases) {
    // Keys at second 6 start the attempt, which fails 4 s after it is placed. The hangup at second
    // 40 ends the call once the next number prompt has been played.
    ScenarioRun run = Ringport("known_caller",
                       {LineOf(std::string("at 6 keys 0307654321#\nconnect ") + c.reason + " after 4\nat 40 hangup")});
    // The short pause always sits between p_callfailed and the reason prompt, even when the reason
    // has no prompt.
    Lines expected = {std::string("connect failed ") + c.reason, Prompt("p_callfailed"),
                      "play pause 500 ms"};
    if (*c.prompt) expected.push_back(Prompt(c.prompt));
    expected.push_back(Prompt("p_other_phonenr"));
    // After a failure the call loops back to the number prompt instead of ending.
    expected.push_back(Prompt("p_enter_phone"));  // the next pass asks again
    EXPECT_TRUE(run.InOrder(expected)) << c.reason;
    // Other reason prompts must be silent. For the cases with an empty prompt, no name equals "",
    // so all five must be absent.
    for (const char* other : {"p_noanswer", "p_busy", "p_nophone", "p_numberwrong", "p_nofreeline"})
      if (std::string(other) != c.prompt) {
        EXPECT_EQ(run.Count(Prompt(other)), 0) << c.reason << " " << other;
      }
    // Exactly one log row per failed attempt, carrying its message.
    EXPECT_EQ(Logfile(run), Lines{std::string("0|0301234567|0307654321|Ringport (eingehend): ") + c.message})
        << c.reason;
  }
}

// The first attempt is busy and the second, keyed at second 25, connects. Each attempt writes its
// own log row, oldest first.
TEST(RingportCallThrough, ASecondAttemptWritesASecondRow) {
  ScenarioRun run = Ringport("known_caller", {LineOf("at 6 keys 0307654321#\nconnect 0x3491 after 4\n"
                                             "at 25 keys 0307777#\nconnect connected after 2 hangup 10")});
  EXPECT_EQ(Logfile(run), (Lines{"0|0301234567|0307654321|Ringport (eingehend): Anschluss besetzt",
                                 "0|0301234567|0307777|Ringport (eingehend)"}))
      << run.Dump();
  // The row keeps only the number of the second attempt.
  EXPECT_EQ(RingportRows(run), Lines{"0301234567|0307777|||yes|||"});  // the last number dialled
}

// With a stored last number, a lone "#" at the number prompt redials it. The p_redial hint is
// played before the key is read.
TEST(RingportCallThrough, TheRedialOfTheLastNumber) {
  ScenarioRun run = Ringport("known_caller", {Sql("UPDATE ringport SET phone_last = '0307654321'"), LineOf("at 6 keys #")});
  EXPECT_TRUE(run.InOrder({Prompt("p_enter_phone"), "play pause 500 ms", Prompt("p_redial"), "getdigit 15000: #",
                           Prompt("p_connecting"), "connect 0307654321 (set-up 20 s)", "connect joined"}))
      << run.Dump();
  EXPECT_EQ(Logfile(run), Lines{"0|0301234567|0307654321|Ringport (eingehend)"});

  // A caller without a row of his own has no last number: an empty entry is refused.
  ScenarioRun stranger = Ringport("stranger", {LineOf("at 5 keys 4711#\nat 12 keys #\nat 20 hangup")});
  EXPECT_TRUE(stranger.InOrder({"getdigit 15000: #", Prompt("p_no_digits_entered")})) << stranger.Dump();
  EXPECT_EQ(stranger.Count("connect "), 0);
}

// The "0" outside-line prefix is part of the entry and is still recognised. The refusal returns
// the caller to the number prompt.
TEST(RingportCallThrough, AForbiddenPremiumRateNumberIsNotDialled) {
  // 0900 numbers, dialled with the outside-line prefix 0: the row has no allow_special.
  ScenarioRun run = Ringport("known_caller", {LineOf("at 6 keys 009001234567#\nat 30 hangup")});
  EXPECT_TRUE(run.InOrder({"getdigit 15000: #", Prompt("p_phonenr_forbidden"), Prompt("p_enter_phone")}))
      << run.Dump();
  EXPECT_EQ(run.Count("connect "), 0);
  EXPECT_EQ(run.Count(Prompt("p_connecting")), 0);
  EXPECT_EQ(Logfile(run), Lines{"0|0301234567|009001234567|Ringport (eingehend): Durchwahl nicht erlaubt"});
  // A refused number is logged with its reason but not stored as the last number: the second value
  // stays empty.
  EXPECT_EQ(RingportRows(run), Lines{"0301234567||||yes|||"});  // not kept as the last number

  // Setting allow_special on the row is enough for the same entry to be dialled.
  ScenarioRun allowed = Ringport("known_caller", {Sql("UPDATE ringport SET allow_special = 'yes'"),
                                          LineOf("at 6 keys 009001234567#")});
  EXPECT_GE(allowed.Find("connect 009001234567"), 0) << allowed.Dump();
}

// At the number prompt, "1#" and "2#" are menu choices, not numbers. Each choice is answered with
// a prompt and then the number prompt again. For callers with a row, the effect on exec_callback
// is read back from the table.
TEST(RingportMenu, TheChoicesOneAndTwo) {
  struct Case {
    const char* name;
    const char* scenario;
    const char* row;  // replaces the caller's row ("" keeps the scenario's)
    const char* keys;
    const char* prompt;
    const char* execCallback;  // the row's exec_callback afterwards
  } cases[] = {
      // (call-back on but not allowed: StartRequest lets the call in)
      {"own: 1 switches call-back off", "known_caller", "'0301234567', '', '1', '', 'yes', '', '', ''", "1#",
       "p_next_no_callback", ""},
      {"own: 2 switches call-back on", "known_caller", "'0301234567', '', '', 'yes', 'yes', '', '', ''", "2#",
       "p_next_callback", "1"},
      {"own without allow_callback: 2 is forbidden", "known_caller",
       "'0301234567', '', '', '', 'yes', '', '', ''", "2#", "p_choice_forbidden", ""},
      {"stranger: 1 is denied", "stranger", "", "1#", "p_choice_denied", ""},
      {"stranger: 2 is denied", "stranger", "", "2#", "p_choice_denied", ""},
  };
  for (const Case& c : cases) {
    const bool stranger = std::string(c.scenario) == "stranger";
    std::vector<Edit> edits = {
        LineOf(std::string(stranger ? "at 5 keys 4711#\nat 12 keys " : "at 6 keys ") + c.keys + "\nat 40 hangup")};
    if (*c.row) {
      edits.push_back(Sql("DELETE FROM ringport"));
      edits.push_back(Sql(std::string("INSERT INTO ringport VALUES (") + c.row + ")"));
    }
    ScenarioRun run = Ringport(c.scenario, edits);
    EXPECT_TRUE(run.InOrder({"getdigit 15000: #", Prompt(c.prompt), Prompt("p_enter_phone")}))
        << c.name << "\n" << run.Dump();
    EXPECT_EQ(run.Count("connect "), 0) << c.name;
    // The "*" row is excluded so that only the caller's own row is read. For a stranger no such
    // row exists, which is why the check is skipped.
    const Lines exec = run.Rows("SELECT exec_callback FROM ringport WHERE phone_remote <> '*'");
    if (!stranger) {
      EXPECT_EQ(exec, Lines{c.execCallback}) << c.name;
    }
  }
}

// The hint depends on the row. '1' as the third value plays p_callback_off. The third value empty
// with 'yes' as the fourth plays p_callback_on. Both empty plays neither. Each hint may be heard
// at most once.
TEST(RingportMenu, TheCallBackHintsOfAKnownCaller) {
  struct Case {
    const char* row;
    const char* hint;  // "" none
  } cases[] = {
      {"'0301234567', '', '1', '', 'yes', '', '', ''", "p_callback_off"},
      {"'0301234567', '', '', 'yes', 'yes', '', '', ''", "p_callback_on"},
      {"'0301234567', '', '', '', 'yes', '', '', ''", ""},
  };
  for (const Case& c : cases) {
    ScenarioRun run = Ringport("known_caller", {Sql("DELETE FROM ringport"),
                                        Sql(std::string("INSERT INTO ringport VALUES (") + c.row + ")")});
    for (const char* hint : {"p_callback_off", "p_callback_on"})
      EXPECT_EQ(run.Count(Prompt(hint)), std::string(hint) == c.hint ? 1 : 0) << c.row << "\n" << run.Dump();
  }
}

// The three wrong entries are 1111, an empty entry and 47110. After the third, the call ends with
// goodbye and a hangup, without reaching the number prompt.
TEST(RingportPin, ThreeWrongPinsEndTheCall) {
  ScenarioRun run = Ringport("stranger", {LineOf("at 5 keys 1111#\nat 12 keys #\nat 20 keys 47110#\nat 60 hangup")});
  EXPECT_EQ(run.Count(Prompt("p_pin_wrong")), 3) << run.Dump();
  EXPECT_EQ(run.Count(Prompt("p_enter_pin")), 3);
  EXPECT_TRUE(run.InOrder({Prompt("p_pin_wrong"), Prompt("p_pin_wrong"), Prompt("p_pin_wrong"), "play pause 500 ms",
                           Prompt("p_bye"), "play pause 1000 ms", "hangup", "end"}));
  EXPECT_EQ(run.Count("connect "), 0);
  // The log row has no target number, because none was keyed.
  EXPECT_EQ(Logfile(run), Lines{"0|0309876543||Ringport (eingehend): Zugangsnummer falsch"});
  // A refused stranger leaves the table as it was, with only the "*" row.
  EXPECT_EQ(RingportRows(run), Lines{"*|||yes|yes|yes||"});
}

TEST(RingportPin, TheRightPinWithAutoEntryGivesTheCallerARow) {
  // The stranger's script keys the PIN and a number. p_redial is heard because the "*" row now has
  // a last number, but the connect goes to the number keyed, not to 0301111.
  ScenarioRun run = Ringport("stranger", {Sql("INSERT INTO config (label, value) VALUES ('ringport_autoentry', 'yes')"),
                                  Sql("UPDATE ringport SET phone_last = '0301111' WHERE phone_remote = '*'")});
  EXPECT_TRUE(run.InOrder({Prompt("p_enter_pin"), "getdigit 15000: #", Prompt("p_enter_phone"), "play pause 500 ms",
                           Prompt("p_redial"), "play pause 500 ms", Prompt("p_callback_on"),
                           "connect 0307654321", "connect joined", "ended after 60 s"}))
      << run.Dump();
  EXPECT_EQ(run.Count(Prompt("p_pin_wrong")), 0);
  // The new row is the "*" row's settings under the caller's number, with the
  // number just dialled as the last one.
  EXPECT_EQ(RingportRows(run), (Lines{"*|0301111||yes|yes|yes||", "0309876543|0307654321||yes|yes|yes||"}));
  EXPECT_EQ(Logfile(run), Lines{"0|0309876543|0307654321|Ringport (eingehend)"});

  // Without auto-entry the caller gets through but no row.
  ScenarioRun plain = Ringport("stranger");
  EXPECT_GE(plain.Find("connect joined"), 0) << plain.Dump();
  EXPECT_EQ(plain.Count(Prompt("p_callback_on")), 0);
  EXPECT_EQ(RingportRows(plain), Lines{"*|||yes|yes|yes||"});
}

// A caller without a row is refused before the PIN prompt in both cases. A missing "*" row plays
// p_system_down; a missing ringport_pin config plays p_system_denied. Each case logs its own
// message.
TEST(RingportPin, NoDefaultRowOrNoPinRefusesCallersWithoutARow) {
  struct Case {
    const char* name;
    Edit change;
    const char* prompt;
    const char* message;
  } cases[] = {
      {"no row *", Sql("DELETE FROM ringport"), "p_system_down", "DB-Fehler: ringport.* fehlt"},
      {"no PIN", Sql("DELETE FROM config WHERE label = 'ringport_pin'"), "p_system_denied",
       "Anrufende Nummer unbekannt"},
  };
  for (const Case& c : cases) {
    ScenarioRun run = Ringport("stranger", {c.change});
    EXPECT_TRUE(run.InOrder({Prompt("p_hello_callthrough"), Prompt(c.prompt), "play pause 500 ms", Prompt("p_bye"),
                             "hangup", "end"}))
        << c.name << "\n" << run.Dump();
    EXPECT_EQ(run.Count(Prompt("p_enter_pin")), 0) << c.name;
    EXPECT_EQ(Logfile(run), Lines{std::string("0|0309876543||Ringport (eingehend): ") + c.message}) << c.name;
  }
}

TEST(RingportPin, AWithheldCallerNeedsThePinAndGetsNoRow) {
  const Edit withheld = CallSetting("caller =");
  const Edit autoEntry = Sql("INSERT INTO config (label, value) VALUES ('ringport_autoentry', 'yes')");
  // A row with an empty number, as an old auto-entry may have left it, is not his.
  const Edit emptyRow = Sql("INSERT INTO ringport VALUES ('', '0301111', '', 'yes', 'yes', 'yes', 'yes', 'yes')");
  // Here the caller is withheld, auto-entry is on and a row with an empty number exists. The
  // script keys the PIN, then choice 1, then a number that connects.
  ScenarioRun run = Ringport("stranger", {withheld, autoEntry, emptyRow,
                                  LineOf("at 5 keys 4711#\nat 12 keys 1#\nat 20 keys 0307654321#\n"
                                         "connect connected after 4 hangup 60")});
  // The PIN is asked once. The "1" choice is denied as for a stranger, and the empty row's last
  // number is not offered for redial.
  EXPECT_EQ(run.Count(Prompt("p_enter_pin")), 1) << run.Dump();
  EXPECT_TRUE(run.InOrder({Prompt("p_choice_denied"), "connect 0307654321", "connect joined"}));
  EXPECT_EQ(run.Count(Prompt("p_redial")), 0);
  // Neither the empty row nor the "*" row changes, and no row is added despite auto-entry. ""
  // sorts first.
  EXPECT_EQ(RingportRows(run), (Lines{"|0301111||yes|yes|yes|yes|yes", "*|||yes|yes|yes||"}));
  EXPECT_EQ(Logfile(run), Lines{"0||0307654321|Ringport (eingehend)"});

  // Without a PIN config, the empty row does not let a withheld caller in either.
  ScenarioRun noPin = Ringport("stranger", {withheld, emptyRow, Sql("DELETE FROM config WHERE label = 'ringport_pin'")});
  EXPECT_GE(noPin.Find(Prompt("p_system_denied")), 0) << noPin.Dump();
  EXPECT_EQ(noPin.Count("connect "), 0);
}

TEST(RingportEntry, StarClearsAndFourSilencesEndTheCall) {
  // The "*" key drops the digits 0309 entered so far. Only the digits after it are dialled.
  ScenarioRun star = Ringport("known_caller", {LineOf("at 6 keys 0309*0307654321#")});
  EXPECT_TRUE(star.InOrder({"getdigit 15000: *", Prompt("p_nr_cleared"), "connect 0307654321 "})) << star.Dump();

  // An empty line script presses no key, so each 15000 ms wait ends with "none". After the fourth
  // silence the call is ended politely.
  ScenarioRun silent = Ringport("known_caller", {LineOf("")});
  EXPECT_EQ(silent.Count("getdigit 15000: none"), 4) << silent.Dump();
  EXPECT_EQ(silent.Count(Prompt("p_enter_phone")), 4);
  EXPECT_TRUE(silent.InOrder({"getdigit 15000: none", "getdigit 15000: none", "getdigit 15000: none",
                              "getdigit 15000: none", Prompt("p_canthelpyou"), "play pause 500 ms", Prompt("p_bye"),
                              "play pause 1000 ms", "hangup", "end"}));
  EXPECT_EQ(silent.Count("connect "), 0);
}

// An entry longer than its buffer is refused with a log line, never cut to
// another number (or PIN) that is then dialled (or opens the line).
TEST(RingportEntry, AnEntryOfTooManyKeysIsRefused) {
  // 10 digits plus 118 fives make 128 keys, one more than the 127 the buffer takes.
  const std::string longNumber = "0307654321" + std::string(118, '5');  // 128 digits
  ScenarioRun run = Ringport("known_caller", {LineOf("at 6 keys " + longNumber + "#\nat 60 keys 0307654321#\n"
                                                     "connect connected after 4 hangup 10")});
  EXPECT_TRUE(run.Logged("KOVATEL Ringport: warning: an entry of more than 127 keys is refused")) << run.hostOutput;
  EXPECT_TRUE(run.InOrder({"getdigit 15000: #", Prompt("p_numberwrong"), Prompt("p_enter_phone"),
                           "connect 0307654321 (set-up 20 s)", "connect joined"}))
      << run.Dump();
  // Only one connect to a number starting with 0 is made, so the 128-key entry was not shortened
  // to 127 digits and dialled.
  EXPECT_EQ(run.Count("connect 0"), 1);
  EXPECT_EQ(Logfile(run), Lines{"0|0301234567|0307654321|Ringport (eingehend)"});

  // 127 digits are taken whole.
  const std::string longest = longNumber.substr(0, 127);
  // Exactly 127 keys are dialled unchanged. The 0x3481 failure ends the attempt quickly.
  ScenarioRun whole = Ringport("known_caller", {LineOf("at 6 keys " + longest + "#\nconnect 0x3481 after 4\nat 60 hangup")});
  EXPECT_GE(whole.Find("connect " + longest + " (set-up 20 s)"), 0) << whole.Dump();
  EXPECT_FALSE(whole.Logged("is refused"));
}

// The limit is checked on two sides. A configured PIN longer than 15 refuses every caller without
// asking. A 16-key entry is not cut down to a 15-key PIN that would match.
TEST(RingportPin, APinOrAnEntryLongerThanFifteenIsRefused) {
  struct Case {
    const char* what;
    const char* pin;
    const char* keys;
    bool through;
  } cases[] = {
      {"PIN of 16, its first 15 keyed", "4711471147114711", "471147114711471", false},
      {"PIN of 16 keyed whole", "4711471147114711", "4711471147114711", false},
      {"PIN of 15, 16 keys of which the first 15 are it", "471147114711471", "4711471147114715", false},
      {"PIN of 15 keyed whole", "471147114711471", "471147114711471", true},
  };
  for (const Case& c : cases) {
    ScenarioRun run = Ringport("stranger", {Sql(std::string("UPDATE config SET value = '") + c.pin +
                                                "' WHERE label = 'ringport_pin'"),
                                            LineOf(std::string("at 5 keys ") + c.keys + "#\nat 12 keys 0307654321#\n"
                                                   "connect connected after 4 hangup 60\nat 100 hangup")});
    EXPECT_EQ(run.Find("connect joined") >= 0, c.through) << c.what << "\n" << run.Dump();
    // The refusal log line must appear exactly when the configured PIN is over 15 characters.
    const bool pinTooLong = std::strlen(c.pin) > 15;
    EXPECT_EQ(run.Logged("KOVATEL Ringport: error: ringport_pin is longer than 15 characters and is refused"), pinTooLong)
        << c.what << "\n" << run.hostOutput;
    if (pinTooLong) {
      EXPECT_GE(run.Find(Prompt("p_system_denied")), 0) << c.what;
      EXPECT_EQ(run.Count(Prompt("p_enter_pin")), 0) << c.what;
    }
  }
}

// The set-up time-out ends a connect attempt whose party would answer only
// later: no answer.
TEST(RingportCallThrough, APartyThatAnswersAfterTheSetUpTimeOutIsNotReached) {
  // The party would answer after 30 s, but set-up gives up after 20 s. The attempt started at
  // 14:05:08.840, so it fails at 14:05:28.840 as "no answer", even though the call lasts until
  // second 80.
  ScenarioRun run = Ringport("known_caller", {LineOf("at 6 keys 0307654321#\nconnect connected after 30 hangup 95\n"
                                                     "at 80 hangup")});
  EXPECT_TRUE(run.InOrder({"connect 0307654321 (set-up 20 s)", "14:05:28.840 connect failed 0x3490: set-up timed out after 20 s",
                           Prompt("p_callfailed"), Prompt("p_noanswer"), Prompt("p_other_phonenr")}))
      << run.Dump();
  EXPECT_EQ(run.Find("connect joined"), -1);
  EXPECT_EQ(Logfile(run), Lines{"0|0301234567|0307654321|Ringport (eingehend): Teilnehmer antwortet nicht"});
}

TEST(RingportEntry, CopyTargetDialsTheCalledNumberFirst) {
  // With ringport_copytarget on, the called number 500 is dialled straight after the greeting. Its
  // busy result leads to the normal prompt for another number.
  ScenarioRun run = Ringport("known_caller", {Sql("INSERT INTO config (label, value) VALUES ('ringport_copytarget', 'yes')"),
                                      LineOf("connect 0x3491 after 4\nat 30 keys 0307654321#")});
  EXPECT_TRUE(run.InOrder({Prompt("p_hello_callthrough"), Prompt("p_connecting"), "connect 500 (set-up 20 s)",
                           "connect failed 0x3491", Prompt("p_other_phonenr"), Prompt("p_enter_phone"),
                           "connect 0307654321", "connect joined"}))
      << run.Dump();
  // The copy-target connect must come before the first number prompt.
  EXPECT_LT(run.Find("connect 500"), run.Find(Prompt("p_enter_phone")));
}

TEST(RingportCallBack, TheCallerIsCalledBackAndPutThrough) {
  // The call-back greeting replaces the call-through one, and the log text says "ausgehend"
  // instead of "eingehend". The dial at 14:05:05 comes 5 s after StartRequest answered 2.
  ScenarioRun run = Ringport("callback");
  EXPECT_TRUE(run.InOrder({"14:05:00.000 startrequest 2", "will call back \"0301234567\"",
                           "callback: call-back call from \"0301234567\"",
                           "14:05:05.000 callback: dial 0301234567 presenting the line's number",
                           "14:05:11.000 callback: call connected", "callback: play pause 1500 ms",
                           "callback: " + Prompt("p_hello_callback"), "callback: " + Prompt("p_enter_phone"),
                           "callback: connect 0307654321", "callback: connect joined",
                           "callback: joined call with 0307654321 ended after 120 s", "callback: end"}))
      << run.Dump();
  EXPECT_EQ(run.Count(Prompt("p_hello_callthrough")), 0);
  EXPECT_EQ(Logfile(run), Lines{"0|0301234567|0307654321|Ringport (ausgehend)"});
  EXPECT_TRUE(run.Logged("KOVATEL Ringport: Callback from 0301234567 to 0307654321"));
}

TEST(RingportCallBack, ThreeFailedAttemptsAreLogged) {
  // Each dial fails 30 s after it starts, and the next dial follows 10 s later: 14:05:05 fails at
  // 14:05:35, redials at 14:05:45, and so on. The leg ends at the third failure.
  ScenarioRun run = Ringport("callback", {{"callback", "call 0x3490 after 30\ncall 0x3491 after 30\ncall 0x3492 after 30", true}});
  EXPECT_EQ(run.Count("callback: dial 0301234567"), 3) << run.Dump();
  EXPECT_TRUE(run.InOrder({"14:05:05.000 callback: dial", "14:05:35.000 callback: call failed 0x3490",
                           "14:05:45.000 callback: dial", "14:06:15.000 callback: call failed 0x3491",
                           "14:06:25.000 callback: dial", "14:06:55.000 callback: call failed 0x3492",
                           "14:06:55.000 callback: end"}));
  EXPECT_EQ(run.Count(Prompt("p_hello_callback")), 0);
  // The log row has no target number, because the caller was never reached.
  EXPECT_EQ(Logfile(run), Lines{"0|0301234567||Ringport (ausgehend): Rückruf fehlgeschlagen"});
  // The text is stored as ISO-8859-1, as every call-log text: "R\xFCck".
  EXPECT_NE(run.Rows("SELECT instr(CAST(result AS BLOB), X'52FC636B') FROM logfile"), Lines{"0"});

  // A second attempt that is answered goes on as a call-back.
  ScenarioRun second = Ringport("callback", {{"callback", "call 0x3490 after 30\ncall connected after 6\nat 60 keys 0307654321#\n"
                                                  "connect connected after 4 hangup 10", true}});
  EXPECT_EQ(second.Count("callback: dial 0301234567"), 2) << second.Dump();
  EXPECT_GE(second.Find("callback: joined call with 0307654321 ended after 10 s"), 0);
}

}  // namespace

namespace {

// The scenarios of `make demo` run with the seed prompts of the schema.
TEST(RingportDemo, TheDemoCallsGoThrough) {
  // The call-through demo presents the caller's number to the target and keeps the joined call for
  // 95 s.
  ScenarioRun through = e2e::RunScenario("ringport", "demo");
  EXPECT_TRUE(through.InOrder({"play text \"Willkommen beim Durchwahldienst.\"",
                               "connect 0307654321 (set-up 20 s) presenting \"0301234567\"",
                               "joined call with 0307654321 ended after 95 s", "end"}))
      << through.Dump();
  // The redialer group's demo is checked for its greeting text, the request end line and a 180 s
  // joined call.
  ScenarioRun back = e2e::RunScenario("redialer", "demo");
  EXPECT_TRUE(back.InOrder({"play text \"Sie werden verbunden.\"", "request end status 200 progress 2",
                            "joined call with 0307654321 ended after 180 s"}))
      << back.Dump();
}

}  // namespace
