// The voice-mail plug-in's remaining routes end to end: who gets into a
// mailbox, the mailbox menus, the greeting recording and the deposits that
// leave the usual road. Each runs a scripted call through kvhost and is
// checked by its transcript, the database rows and the files it leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "e2e_scenario.h"

namespace {

namespace fs = std::filesystem;
using e2e::Edit;
using e2e::Lines;
using e2e::ScenarioRun;

const fs::path kHere = fs::path(__FILE__).parent_path();

std::string Prompt(const std::string& label) { return "play text \"P " + label + "\""; }
std::string Said(const std::string& text) { return "play text \"" + text + "\""; }

Edit Line(const std::string& lines) { return Edit{"line", lines, true}; }
Edit Sql(const std::string& lines) { return Edit{"sql", lines, false}; }

// A file put into the product folder before the call (relative path, bytes).
using Seed = std::pair<std::string, std::string>;

// Runs tests/e2e/answer/NAME.scn with the edits made, after the seed files
// have been put into the call's product folder. With recordFolderClosed the
// record folder takes no new file during the call: it is read-only, and a
// host run as root runs without the right to override that.
ScenarioRun RunCall(const std::string& name, const std::vector<Edit>& edits = {},
                const std::vector<Seed>& seeds = {}, bool recordFolderClosed = false) {
  ScenarioRun run = e2e::NewRun("answer_paths_" + name);
  fs::create_directories(run.product);
  for (const auto& [path, bytes] : seeds) {
    const fs::path target = run.product / path;
    fs::create_directories(target.parent_path());
    if (path.back() == '/') continue;  // a folder only
    std::ofstream(target, std::ios::binary) << bytes;
  }
  const fs::path record = run.product / "record";
  std::string wrapper;
  if (recordFolderClosed) {
    fs::create_directories(record);
    fs::permissions(record, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec);
    if (geteuid() == 0) wrapper = "setpriv --bounding-set=-dac_override";
  }
  e2e::RunHost(run, name, e2e::EditScenario(e2e::ReadText(kHere / "answer" / (name + ".scn")), edits), wrapper);
  if (recordFolderClosed) fs::permissions(record, fs::perms::owner_all | fs::perms::group_all);
  return run;
}

Lines Logfile(const ScenarioRun& run) {
  return run.Rows("SELECT userid, phone_remote, phone_local, called, calledid, result, record, "
                  "played, rec_ext FROM logfile ORDER BY sortid DESC");
}

// Names of the files a call left in a folder of the product folder.
Lines FilesIn(const ScenarioRun& run, const std::string& folder) {
  Lines names;
  const fs::path dir = run.product / folder;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

Lines MailOf(const fs::path& eml) {
  return e2e::SplitLines(e2e::Shell("python3 " + e2e::Quote((kHere / "voicetool.py").string()) +
                                    " mail " + e2e::Quote(eml.string())));
}

bool Has(const Lines& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Milliseconds since midnight of a transcript line's time stamp.
int64_t TimeOf(const ScenarioRun& run, int index) {
  int h = 0, m = 0, s = 0, ms = 0;
  std::sscanf(run.transcript.at(index).c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms);
  return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

// Every spoken digit of a number, in order.
Lines Digits(const std::string& number) {
  Lines said;
  for (char c : number) said.push_back(Said(std::string(1, c)));
  return said;
}

Lines Concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Two seconds of a loud square wave, raw 8 kHz 16-bit: an old greeting.
std::string OldGreeting() {
  std::string pcm;
  for (int i = 0; i < 16000; ++i) {
    const int16_t v = (i / 10) % 2 ? 12000 : -12000;
    pcm.append(reinterpret_cast<const char*>(&v), 2);
  }
  return pcm;
}

// --- who gets into a mailbox ----------------------------------------------

// A mailbox with pin_always asks its owner for the PIN although she calls
// from her own number; the PIN typed decides the mailbox, also when it is
// another one's.
TEST(AnswerAccess, PinAlwaysAsksTheOwnerAndThePinPicksTheMailbox) {
  struct Case {
    const char* keys;
    const char* mailbox;
    Lines heard;  // after the PIN
  };
  const Case cases[] = {
      {"4711#", "200", {Prompt("p_ab_nomsg"), Prompt("p_ab_mainmenu")}},
      {"5555#", "201",
       {Prompt("p_ab_youhaveonemsg"), Prompt("p_ab_nowplaying1msg"), "aaaa_201_1.pcm", Prompt("p_ab_msg_again")}},
  };
  for (const Case& c : cases) {
    const ScenarioRun run = RunCall("pin_always", {Line(std::string("at 12 keys ") + c.keys + "\nat 40 hangup")});
    EXPECT_TRUE(run.InOrder(Concat({Prompt("p_hello"), Prompt("p_ab_enter_pin"), "getdigit 10000: #"}, c.heard)))
        << c.keys;
    EXPECT_EQ(run.Find(Prompt("p_ab_iamthemailbox")), -1) << "the owner is known by her number";
    EXPECT_EQ(run.Count(Prompt("p_ab_enter_pin")), 1) << c.keys;
    EXPECT_EQ(Logfile(run),
              (Lines{"u2|0301234567|201|Bert Kunz|c2|Anrufbeantworter|aaaa_201_1||mp3",
                     std::string("0|200|") + c.mailbox + "|||AB-Abfrage|||"}))
        << c.keys << "\n" << run.Dump();
  }
}

// --- deposits off the usual road --------------------------------------------

TEST(AnswerDepositPaths, AMailboxThatDeniesMessagesTakesNone) {
  const ScenarioRun run = RunCall("deny_msg");
  EXPECT_TRUE(run.InOrder({Prompt("p_ab_thisismailboxofnr"), Said("2"), Said("0"), Said("0"),
                           Prompt("p_ab_noonehere"), "getdigit 0: none", "hangup", "end"}));
  EXPECT_EQ(run.Find(Prompt("p_ab_leaveyourmsg")), -1);
  EXPECT_EQ(run.Find(Prompt("p_ab_msgbeep")), -1);
  EXPECT_EQ(run.Find("record start"), -1);
  EXPECT_EQ(run.Find("caller hangs up"), -1) << "the system hangs up";
  EXPECT_EQ(Logfile(run), Lines{"u1|0301234567|200|||Anrufbeantworter|||"});
  EXPECT_EQ(FilesIn(run, "record"), Lines{});
  EXPECT_EQ(FilesIn(run, "mail.out"), Lines{});
}

TEST(AnswerDepositPaths, AMailboxWithoutAnAnswerRowHangsUpAndKeepsTheRow) {
  const ScenarioRun run = RunCall("no_answer_row");
  EXPECT_TRUE(run.InOrder({"play pause 700 ms", "hangup", "end"}));
  EXPECT_EQ(run.Find(Prompt("p_ab_thisismailboxofnr")), -1);
  EXPECT_EQ(run.Find("getdigit"), -1);
  EXPECT_EQ(run.Find("record start"), -1);
  EXPECT_TRUE(run.Logged("KOVATEL Voicemail: error: no entry for number '200'")) << run.hostOutput;
  EXPECT_EQ(Logfile(run), Lines{"u1|0301234567|200|||Anrufbeantworter|||"});
  EXPECT_EQ(run.Rows("SELECT COUNT(*) FROM answer"), Lines{"0"}) << "no mailbox is made for a deposit";
  EXPECT_EQ(FilesIn(run, "mail.out"), Lines{});
}

// The row of a deposit names the user only when every contact of the number
// belongs to that user; the message itself is logged and mailed per contact.
TEST(AnswerDepositPaths, TwoContactsOfTwoUsersMakeTheRowUserless) {
  struct Case {
    const char* secondUser;
    const char* rowUser;  // the row written before the recording
  };
  for (const Case& c : {Case{"u2", "0"}, Case{"u1", "u1"}}) {
    const Edit user = Sql(std::string("UPDATE contact SET userid = '") + c.secondUser + "' WHERE contactid = 'c2'");
    // Hung up during the greeting: the row stays as it was written.
    const ScenarioRun gone = RunCall("two_users", {user, Line("at 3 hangup")});
    EXPECT_EQ(Logfile(gone), Lines{std::string(c.rowUser) + "|0301234567|200|||Anrufbeantworter|||"})
        << c.secondUser << "\n" << gone.Dump();

    const ScenarioRun run = RunCall("two_users", {user});
    const int start = run.Find("record start /record/");
    ASSERT_GE(start, 0) << run.Dump();
    const std::string& line = run.transcript[start];
    const std::string name = line.substr(line.find("/record/") + 8, line.rfind('.') - line.find("/record/") - 8);
    EXPECT_EQ(run.Rows("SELECT userid, calledid, record, rec_ext FROM logfile ORDER BY calledid"),
              (Lines{"u1|c1|" + name + "|mp3", std::string(c.secondUser) + "|c2|" + name + "|mp3"}))
        << c.secondUser;
    Lines recipients;
    for (const std::string& eml : FilesIn(run, "mail.out")) {
      const Lines mail = MailOf(run.product / "mail.out" / eml);
      EXPECT_TRUE(Has(mail, "attachment=" + name + ".mp3|audio/mpeg|" +
                                std::to_string(fs::file_size(run.product / "record" / (name + ".mp3")))))
          << eml;
      for (const auto& l : mail)
        if (l.rfind("to=", 0) == 0) recipients.push_back(l.substr(3));
    }
    std::sort(recipients.begin(), recipients.end());
    EXPECT_EQ(recipients, (Lines{"anna.meier@example.com", "carl.lang@example.com"})) << c.secondUser;
  }
}

// Without an MP3 (switched off, or the conversion fails) the message is kept,
// logged and mailed as WAV.
TEST(AnswerDepositPaths, AMessageWithoutMp3IsKeptAsWav) {
  // The recording's name is the same in every run of the scenario; a folder in
  // the place of its MP3 makes the conversion fail.
  const ScenarioRun probe = RunCall("wav_only", {Sql("DELETE FROM config WHERE label = 'boolNoMP3'")});
  const int at = probe.Find("record start /record/");
  ASSERT_GE(at, 0) << probe.Dump();
  const std::string& line = probe.transcript[at];
  const std::string name = line.substr(line.find("/record/") + 8, line.rfind('.') - line.find("/record/") - 8);
  EXPECT_EQ(FilesIn(probe, "record"), (Lines{name + ".mp3", name + ".pcm", name + ".wav"}));

  struct Case {
    const char* why;
    std::vector<Edit> edits;
    std::vector<Seed> seeds;
  };
  const Case cases[] = {
      {"MP3 off", {}, {}},
      {"MP3 fails", {Sql("DELETE FROM config WHERE label = 'boolNoMP3'")}, {{"record/" + name + ".mp3/", ""}}},
  };
  for (const Case& c : cases) {
    const ScenarioRun run = RunCall("wav_only", c.edits, c.seeds);
    ASSERT_GE(run.Find("record start /record/" + name + ".pcm"), 0) << c.why << "\n" << run.Dump();
    EXPECT_EQ(Logfile(run), Lines{"u1|0301234567|200|Anna Meier|c1|Anrufbeantworter|" + name + "||wav"}) << c.why;
    const fs::path wav = run.product / "record" / (name + ".wav");
    ASSERT_TRUE(fs::is_regular_file(wav)) << c.why;
    EXPECT_FALSE(fs::is_regular_file(run.product / "record" / (name + ".mp3"))) << c.why;
    EXPECT_EQ(e2e::Shell("soxi -t " + e2e::Quote(wav.string())), "wav\n") << c.why;
    EXPECT_EQ(e2e::Shell("soxi -r " + e2e::Quote(wav.string())), "8000\n") << c.why;
    EXPECT_EQ(e2e::Shell("soxi -D " + e2e::Quote(wav.string())).substr(0, 3), "5.9") << c.why;
    const Lines mails = FilesIn(run, "mail.out");
    ASSERT_EQ(mails.size(), 1u) << c.why << "\n" << run.hostOutput;
    const Lines mail = MailOf(run.product / "mail.out" / mails[0]);
    EXPECT_TRUE(Has(mail, "to=anna.meier@example.com")) << c.why;
    EXPECT_TRUE(Has(mail, "attachment=" + name + ".wav|audio/wav|" + std::to_string(fs::file_size(wav))))
        << c.why << "\n" << e2e::ReadText(run.product / "mail.out" / mails[0]).substr(0, 2000);
  }
}

// Settings typed wrongly: a value that is no number, or one out of its
// range, takes the setting's default with a log line that names it; the
// caller's message is kept as with the defaults.
TEST(AnswerDepositPaths, BadNumericSettingsTakeTheirDefaults) {
  struct Case {
    const char* label;
    const char* value;
    const char* logged;  // the default and range the line names
  };
  const Case cases[] = {
      {"answerphone_timeout", "acht", "from 1 to 3600; 8 is used"},
      {"answerphone_maxtime", "sechzig", "from 2 to 3600; 60 is used"},
      {"answerphone_maxtime", "-60", "from 2 to 3600; 60 is used"},
      {"answerphone_endtimeout", "0", "from 1 to 3600; 3 is used"},
      {"prompt_volume", "laut", "from 1 to 400; 100 is used"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.label) + "='" + c.value + "'";
    const ScenarioRun run = RunCall(
        "deposit", {Sql("INSERT INTO config (label, value) VALUES ('" + std::string(c.label) + "', '" + c.value + "')")});
    EXPECT_TRUE(run.Logged("KOVATEL Voicemail: warning: setting " + what + " is not a number " + c.logged))
        << what << "\n" << run.hostOutput;
    EXPECT_EQ(run.Find("volume 0"), -1) << what;
    EXPECT_GE(run.Find("volume 100"), 0) << what << "\n" << run.Dump();
    const Lines rows = run.Rows("SELECT rec_ext FROM logfile");
    EXPECT_EQ(rows, Lines{"mp3"}) << what << "\n" << run.Dump();
    const Lines record = FilesIn(run, "record");
    EXPECT_EQ(record.size(), 3u) << what;
    EXPECT_EQ(FilesIn(run, "mail.out").size(), 1u) << what;
  }
}

// Each setting at the bounds of its range is taken as it is, without a
// word, and a message is kept: also with the shortest longest message (2 s),
// which a caller fills from the first moment of the recording (it starts at
// 8.26 s).
TEST(AnswerDepositPaths, NumericSettingsAtTheirBoundsAreTaken) {
  struct Case {
    const char* label;
    const char* value;
    const char* line;   // the caller's side; "" the scenario's own
    const char* heard;  // what the transcript shows of the value
  };
  const Case cases[] = {
      {"answerphone_maxtime", "2", "at 8 speech tone 10\nat 60 hangup", "14:05:10.260 record end"},
      {"answerphone_maxtime", "3600", "", "14:05:23.060 record end"},
      {"answerphone_timeout", "1", "at 8 speech tone 5\nat 60 hangup", "14:05:16.060 record end"},
      {"answerphone_timeout", "3600", "", "14:06:00.000 record end"},
      {"answerphone_endtimeout", "1", "", "14:05:21.060 record end"},
      {"answerphone_endtimeout", "3600", "", "14:06:00.000 record end"},
      {"prompt_volume", "1", "", "volume 1"},
      {"prompt_volume", "400", "", "volume 400"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.label) + "='" + c.value + "'";
    std::vector<Edit> edits = {
        Sql("INSERT INTO config (label, value) VALUES ('" + std::string(c.label) + "', '" + c.value + "')")};
    if (*c.line) edits.push_back(Line(c.line));
    const ScenarioRun run = RunCall("deposit", edits);
    EXPECT_FALSE(run.Logged("warning: setting")) << what << "\n" << run.hostOutput;
    EXPECT_GE(run.Find(c.heard), 0) << what << "\n" << run.Dump();
    EXPECT_EQ(run.Rows("SELECT rec_ext FROM logfile"), Lines{"mp3"}) << what << "\n" << run.Dump();
    EXPECT_EQ(FilesIn(run, "mail.out").size(), 1u) << what;
  }
  // The 2-second message is kept whole: its recording keeps every sample.
  const ScenarioRun shortest = RunCall(
      "deposit", {Sql("INSERT INTO config (label, value) VALUES ('answerphone_maxtime', '2')"),
                  Line("at 8 speech tone 10\nat 60 hangup")});
  const Lines files = FilesIn(shortest, "record");
  ASSERT_EQ(files.size(), 3u) << shortest.Dump();  // the recording, its MP3 and WAV copies
  EXPECT_EQ(fs::file_size(shortest.product / "record" / files[1]), 32000u) << files[1];
  EXPECT_FALSE(shortest.Logged("dropped")) << shortest.hostOutput;
}

// A caller whom the longest time (here 2 s) cuts off has left a message,
// however late after the beep they began: the trim leaves less than 2 s
// (from 1999 ms down to 999 ms), and it is kept, logged and mailed all the
// same. A caller silent until the cut has left none. The recording starts at
// 8.26 s.
TEST(AnswerDepositPaths, AMessageCutByTheLongestTimeIsKept) {
  struct Case {
    const char* what;
    const char* line;
    bool kept;
  };
  const Case cases[] = {
      {"speaks from 0.5 s", "at 8.76 speech tone 10\nat 60 hangup", true},
      {"speaks from 1.0 s", "at 9.26 speech tone 10\nat 60 hangup", true},
      {"speaks from 1.5 s", "at 9.76 speech tone 10\nat 60 hangup", true},
      {"silent", "at 60 hangup", false},
  };
  for (const Case& c : cases) {
    const ScenarioRun run = RunCall(
        "deposit", {Sql("INSERT INTO config (label, value) VALUES ('answerphone_maxtime', '2')"), Line(c.line)});
    ASSERT_GE(run.Find("14:05:10.260 record end"), 0) << c.what << "\n" << run.Dump();
    EXPECT_EQ(run.Logged("dropped"), !c.kept) << c.what << "\n" << run.hostOutput;
    EXPECT_EQ(run.Rows("SELECT rec_ext FROM logfile"), Lines{c.kept ? "mp3" : ""}) << c.what;
    const Lines mails = FilesIn(run, "mail.out");
    EXPECT_EQ(FilesIn(run, "record").size(), c.kept ? 3u : 0u) << c.what;
    ASSERT_EQ(mails.size(), c.kept ? 1u : 0u) << c.what;
    if (!c.kept) continue;
    const Lines mail = MailOf(run.product / "mail.out" / mails[0]);
    EXPECT_TRUE(std::any_of(mail.begin(), mail.end(),
                            [](const std::string& l) { return l.rfind("attachment=", 0) == 0 && l.find("|audio/mpeg|") != std::string::npos; }))
        << c.what;
  }
}

// A record folder that takes no file: the host refuses the recording, and
// the wait for the caller's silence, which nothing would ever count, ends at
// once with a line that names the folder. The message call is logged as one
// without a message; a greeting take leaves the old greeting as it was.
TEST(AnswerDepositPaths, ARecordingTheHostRefusesEndsAtOnce) {
  struct Case {
    const char* what;
    const char* scenario;
    std::vector<Edit> edits;
    const char* after;  // heard after the thanks
    Lines rows;         // the call log afterwards, newest first
  };
  const Case cases[] = {
      {"message", "deposit", {Line("at 15 speech tone 5\nat 600 hangup")}, "p_bye",
       {"u1|0301234567|200|||Anrufbeantworter|||"}},
      {"greeting", "greeting_again", {Line("at 10 keys 2\nat 15 keys 1\nat 19.5 speech tone 3\nat 600 hangup")},
       "p_ab_changegreeting", {"0|200|200|||AB-Abfrage|||"}},
  };
  const std::string old = OldGreeting();
  for (const Case& c : cases) {
    const ScenarioRun run = RunCall(c.scenario, c.edits, {{"record/greeting_200.pcm", old}}, true);
    if (run.hostOutput.rfind("setpriv: ", 0) == 0) GTEST_SKIP() << "root may not give up its rights here: " << run.hostOutput;
    const int refused = run.Find("record refused /record/");
    ASSERT_GE(refused, 0) << c.what << "\n" << run.Dump();
    const int thanks = run.Find(Prompt("p_thankyou"), refused);
    ASSERT_GT(thanks, refused) << c.what << "\n" << run.Dump();
    EXPECT_LE(TimeOf(run, thanks) - TimeOf(run, refused), 1000) << c.what << "\n" << run.Dump();
    EXPECT_TRUE(run.InOrder({"record refused", Prompt("p_thankyou"), Prompt(c.after)})) << c.what;
    EXPECT_EQ(run.Find("record start"), -1) << c.what;
    const std::string& refusal = run.transcript[refused];
    const std::string name = refusal.substr(refusal.find("/record/") + 8);
    // The line names the folder (and then the file, which a deep folder may
    // push past the end of the line).
    const std::string folder = (run.product / "record").string() + "/";
    const std::string line = "KOVATEL Voicemail: error: the host refused to record into the folder " + folder;
    EXPECT_TRUE(run.Logged(line.substr(0, 200))) << c.what << "\n" << run.hostOutput;
    if (line.size() + name.size() < 200) {
      EXPECT_TRUE(run.Logged(line + " (" + name + ")")) << c.what << "\n" << run.hostOutput;
    }
    EXPECT_EQ(Logfile(run), c.rows) << c.what;
    EXPECT_EQ(FilesIn(run, "record"), Lines{"greeting_200.pcm"}) << c.what;
    EXPECT_EQ(e2e::ReadText(run.product / "record" / "greeting_200.pcm"), old) << c.what;
    EXPECT_EQ(run.Rows("SELECT greeting FROM answer WHERE phone_int = '200'"),
              Lines{c.scenario == std::string("deposit") ? "" : "greeting_200"})
        << c.what;
    EXPECT_EQ(FilesIn(run, "mail.out"), Lines{}) << c.what;
  }
}

// Folder settings written as Linux paths usually are, without their final
// "/": the message and the new greeting go into the record folder, the
// message is mailed from the mail folder, the clean-up after the message
// deletes old files inside the folders, and no file lands beside a folder.
TEST(AnswerDepositPaths, FolderSettingsWithoutTheirFinalSeparatorKeepEveryMessage) {
  struct Case {
    const char* what;
    const char* scenario;
    const char* line;
  };
  const Case cases[] = {
      {"message", "deposit", "at 15 speech tone 5\nat 60 hangup"},
      {"greeting", "greeting_again", "at 10 keys 2\nat 15 keys 1\nat 19.5 speech tone 3\nat 60 hangup"},
  };
  const char* const folders[] = {"voicerec", "mails", "faxin", "faxout"};
  const std::string old = OldGreeting();
  for (const Case& c : cases) {
    ScenarioRun run = e2e::NewRun(std::string("answer_paths_folders_") + c.what);
    for (const char* folder : folders) fs::create_directories(run.product / folder);
    const bool message = std::string(c.what) == "message";
    std::ofstream(run.product / "voicerec" / "greeting_200.pcm", std::ios::binary) << old;
    // Old files for the clean-up that follows a message.
    std::ofstream(run.product / "voicerec" / "old_msg.mp3", std::ios::binary) << "ID3";
    std::ofstream(run.product / "faxin" / "old_fax.pdf", std::ios::binary) << "%PDF";
    const std::string product = run.product.string();
    std::string sql;
    for (const char* label : {"delInFaxDays", "delInMsgDays", "delOutFaxDays"})
      sql += "INSERT INTO config (label, value) VALUES ('" + std::string(label) + "', '60')\n";
    sql += "INSERT INTO logfile (sortid, record, rec_ext) VALUES ('c792bc7f', 'old_fax', 'pdf')\n";
    sql += "INSERT INTO logfile (sortid, record, rec_ext) VALUES ('c792bc7f', 'old_msg', 'mp3')";
    const std::vector<Edit> edits = {
        Edit{"profile",
             "tts.pcm_record = " + product + "/voicerec\nspool.mail.out = " + product + "/mails\n" +
                 "spool.fax.in = " + product + "/faxin\nspool.fax.out = " + product + "/faxout"},
        Sql(sql), Line(c.line)};
    e2e::RunHost(run, c.scenario, e2e::EditScenario(e2e::ReadText(kHere / "answer" / (std::string(c.scenario) + ".scn")), edits));

    const int start = run.Find("record start /record/");
    const int end = run.Find("record end", start + 1);
    ASSERT_TRUE(start >= 0 && end > start) << c.what << "\n" << run.Dump();
    EXPECT_LT(TimeOf(run, end) - TimeOf(run, 0), 40000) << c.what << ": the caller's silence ends it\n" << run.Dump();
    EXPECT_FALSE(run.Logged("refused")) << c.what << "\n" << run.hostOutput;
    EXPECT_FALSE(run.Logged("recorded into")) << c.what << "\n" << run.hostOutput;
    // Nothing lands beside a folder: no name that begins with the folder's.
    for (const auto& entry : fs::directory_iterator(run.product)) {
      const std::string name = entry.path().filename().string();
      for (const char* folder : folders)
        EXPECT_TRUE(name.rfind(folder, 0) != 0 || name == folder) << c.what << ": " << name;
    }
    const std::string& line = run.transcript[start];
    const std::string take = line.substr(line.find("/record/") + 8);
    const std::string name = take.substr(0, take.rfind('.'));
    const fs::path record = run.product / "voicerec";
    if (message) {
      // The clean-up deleted the old files inside the folders.
      EXPECT_FALSE(fs::exists(run.product / "faxin" / "old_fax.pdf"));
      EXPECT_EQ(run.Rows("SELECT record, rec_ext FROM logfile WHERE result = 'Anrufbeantworter'"),
                Lines{name + "|mp3"})
          << run.Dump();
      Lines kept = {"greeting_200.pcm", name + ".mp3", name + ".pcm", name + ".wav"};
      std::sort(kept.begin(), kept.end());
      EXPECT_EQ(FilesIn(run, "voicerec"), kept);
      EXPECT_EQ(e2e::Shell("soxi -D " + e2e::Quote((record / (name + ".wav")).string())).substr(0, 3), "5.9");
      const Lines mails = FilesIn(run, "mails");
      ASSERT_EQ(mails.size(), 1u) << run.Dump();
      const Lines mail = MailOf(run.product / "mails" / mails[0]);
      EXPECT_TRUE(Has(mail, "to=anna.meier@example.com"));
      EXPECT_TRUE(Has(mail, "attachment=" + name + ".mp3|audio/mpeg|" +
                                std::to_string(fs::file_size(record / (name + ".mp3")))))
          << e2e::ReadText(run.product / "mails" / mails[0]).substr(0, 2000);
    } else {
      EXPECT_GE(run.Find(Prompt("p_ab_greetingwasrecorded"), end), 0) << run.Dump();
      EXPECT_EQ(FilesIn(run, "voicerec"), (Lines{"greeting_200.pcm", "old_msg.mp3"})) << "no take is left behind";
      const std::string now = e2e::ReadText(record / "greeting_200.pcm");
      EXPECT_NE(now, old);
      EXPECT_GE(now.size(), 16000u);
      EXPECT_EQ(run.Rows("SELECT greeting FROM answer WHERE phone_int = '200'"), Lines{"greeting_200"});
    }
  }
}

// A silence threshold at the top of its range (32767, and 40000 taken as
// 32767) lets no sample count as sound, so every message is dropped: one
// line says so when the value is read. A threshold below the caller's level
// (the tone peaks at 8000) keeps the message without a word.
TEST(AnswerDepositPaths, ASilenceThresholdThatLetsNoSoundThroughIsNamed) {
  struct Case {
    const char* value;
    bool named;
  };
  for (const Case& c : {Case{"40000", true}, Case{"32767", true}, Case{"7999", false}}) {
    const ScenarioRun run = RunCall("deposit", {Edit{"profile", std::string("main.silence_clip_value = ") + c.value}});
    EXPECT_EQ(run.Logged("warning: setting main.silence_clip_value=" + std::string(c.value) +
                         " lets no sample count as sound (32766 is the most that does): every recording is "
                         "taken as silence"),
              c.named)
        << c.value << "\n" << run.hostOutput;
    EXPECT_EQ(run.Logged("dropped: 499 ms"), c.named) << c.value << "\n" << run.hostOutput;
    EXPECT_EQ(run.Rows("SELECT rec_ext FROM logfile"), Lines{c.named ? "" : "mp3"}) << c.value;
  }
}

// The caller's number is the caller's text: an encoded word in it reaches
// the subject as the characters it is, and a mail reader shows them so.
TEST(AnswerDepositPaths, TheCallerNumberShowsLiterallyInTheSubject) {
  const char* numbers[] = {"=?utf-8?b?SGk=?= <x@y>", "=?iso-8859-1?q?M=FCller?=", "0301234567"};
  for (const char* number : numbers) {
    const ScenarioRun run = RunCall("deposit", {Edit{"call", std::string("caller = ") + number}});
    const Lines mails = FilesIn(run, "mail.out");
    ASSERT_EQ(mails.size(), 1u) << number << "\n" << run.Dump();
    const Lines mail = MailOf(run.product / "mail.out" / mails[0]);
    EXPECT_TRUE(Has(mail, std::string("subject=Anruf in Abwesenheit von ") + number))
        << number << "\n" << e2e::ReadText(run.product / "mail.out" / mails[0]).substr(0, 1500);
    // Python's older header API reads it the same way.
    const std::string script =
        "import email, email.header, sys\n"
        "msg = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
        "print(str(email.header.make_header(email.header.decode_header(msg['Subject']))))\n";
    EXPECT_EQ(e2e::Shell("python3 -c " + e2e::Quote(script) + " " +
                         e2e::Quote((run.product / "mail.out" / mails[0]).string())),
              std::string("Anruf in Abwesenheit von ") + number + "\n")
        << number;
  }
}

// The clean-up after a message: an age that is no number ("60s", which once
// meant 60 days) deletes nothing, with a line that says so; 60 deletes what
// is older than 60 days.
TEST(AnswerDepositPaths, AnAgeThatIsNoNumberDeletesNothing) {
  struct Case {
    const char* value;
    bool deleted;
  };
  const std::string old = "c792bc7f";  // 1 January 2000
  for (const Case& c : {Case{"60s", false}, Case{"60", true}}) {
    std::string sql;
    for (const char* label : {"delInFaxDays", "delInMsgDays", "delOutFaxDays"})
      sql += "INSERT INTO config (label, value) VALUES ('" + std::string(label) + "', '" + c.value + "')\n";
    sql += "INSERT INTO logfile (sortid, record, rec_ext) VALUES ('" + old + "', 'old_fax', 'pdf')\n";
    sql += "INSERT INTO logfile (sortid, record, rec_ext) VALUES ('" + old + "', 'old_msg', 'mp3')";
    const ScenarioRun run =
        RunCall("deposit", {Sql(sql)}, {{"fax.in/old_fax.pdf", "%PDF"}, {"record/old_msg.mp3", "ID3"}});
    for (const char* label : {"delInFaxDays", "delInMsgDays", "delOutFaxDays"}) {
      const std::string line =
          "KOVATEL Voicemail: warning: setting " + std::string(label) + "='" + c.value + "' is not a number; nothing is deleted";
      EXPECT_EQ(run.Logged(line), !c.deleted) << c.value << "\n" << run.hostOutput;
    }
    EXPECT_FALSE(run.Logged("2147483647")) << run.hostOutput;
    EXPECT_EQ(run.Rows("SELECT record, rec_ext FROM logfile WHERE sortid = '" + old + "' ORDER BY record"),
              (Lines{"old_fax|" + (c.deleted ? std::string("del") : "pdf"),
                     "old_msg|" + (c.deleted ? std::string("del") : "mp3")}))
        << c.value;
    EXPECT_EQ(fs::exists(run.product / "fax.in" / "old_fax.pdf"), !c.deleted) << c.value;
    EXPECT_EQ(fs::exists(run.product / "record" / "old_msg.mp3"), !c.deleted) << c.value;
    // The new message is kept either way.
    EXPECT_EQ(run.Rows("SELECT rec_ext FROM logfile WHERE sortid <> '" + old + "'"), Lines{"mp3"}) << c.value;
  }
}

// --- the main menu ------------------------------------------------------------

// Five passes without a valid key end in the goodbye; a visit to the PIN or
// the greeting menu starts the count again.
TEST(AnswerMainMenu, FivePassesWithoutAValidKeyEndTheCall) {
  struct Case {
    const char* what;
    const char* line;
    int passes;   // "p_ab_mainmenu" said
    int invalid;  // "p_ab_invalidchoice" said
  };
  const Case cases[] = {
      {"no key", "at 600 hangup", 5, 0},
      {"invalid keys", "at 5 keys 7\nat 15 keys *\nat 25 keys 9\nat 35 keys #\nat 45 keys 4\nat 600 hangup", 5, 5},
      {"PIN menu in between", "at 105 keys 1\nat 110 keys 0\nat 600 hangup", 10, 0},
      {"greeting menu in between", "at 105 keys 2\nat 110 keys 0\nat 600 hangup", 10, 0},
  };
  for (const Case& c : cases) {
    const ScenarioRun run = RunCall("main_menu", {Line(c.line)});
    EXPECT_EQ(run.Count(Prompt("p_ab_mainmenu")), c.passes) << c.what << "\n" << run.Dump();
    EXPECT_EQ(run.Count(Prompt("p_ab_invalidchoice")), c.invalid) << c.what;
    EXPECT_TRUE(run.InOrder({Prompt("p_canthelpyou"), "play pause 500 ms", Prompt("p_bye"), "hangup", "end"}))
        << c.what;
    EXPECT_EQ(run.Find("caller hangs up"), -1) << c.what << ": the system hangs up first";
    EXPECT_EQ(Logfile(run), Lines{"0|200|200|||AB-Abfrage|||"}) << c.what;
  }
}

// Key 3 logs in again: the PIN picks another mailbox, whose messages and PIN
// the menus then offer; a second query row is written for it.
TEST(AnswerMainMenu, KeyThreeLogsInToAnotherMailbox) {
  const ScenarioRun run = RunCall("relogin");
  EXPECT_TRUE(run.InOrder(Concat({Prompt("p_ab_nomsg"), Prompt("p_ab_mainmenu"), "getdigit 10000: 3",
                                  Prompt("p_ab_enter_pin"), "getdigit 10000: #", Prompt("p_ab_youhaveonemsg"),
                                  "aaaa_201_1.pcm", "getdigit 0: 0", Prompt("p_ab_mainmenu"),
                                  "getdigit 10000: 1", Prompt("p_ab_yourpinis")},
                                 Digits("5555"))));
  EXPECT_EQ(run.Count(Prompt("p_ab_pin_not_found")), 0);
  EXPECT_EQ(Logfile(run), (Lines{"0|200|200|||AB-Abfrage|||",
                                 "u2|0301234567|201|Bert Kunz|c2|Anrufbeantworter|aaaa_201_1||mp3",
                                 "0|200|201|||AB-Abfrage|||"}));
}

// --- the PIN menu ---------------------------------------------------------------

// 1 makes a new PIN and says it back as new, 2 says it again, 0 returns to the
// main menu. A PIN the database refuses is neither stored nor announced.
TEST(AnswerPinMenu, NewPinHearAgainAndBack) {
  const ScenarioRun run = RunCall("pin_menu");
  const Lines rows = run.Rows("SELECT pin FROM answer WHERE phone_int = '200'");
  ASSERT_EQ(rows.size(), 1u);
  const std::string pin = rows[0];
  ASSERT_TRUE(std::regex_match(pin, std::regex("[1-9][0-9]{4}"))) << pin;
  ASSERT_NE(pin, "4711");
  Lines heard = Concat({"getdigit 10000: 1", Prompt("p_ab_yourpinis")}, Digits("4711"));
  heard = Concat(heard, {Prompt("p_ab_changepin"), "getdigit 10000: 1",
                         Prompt("p_ab_yournewpinis")});
  heard = Concat(heard, Digits(pin));
  heard = Concat(heard, {"getdigit 10000: 2", Prompt("p_ab_yourpinis")});
  heard = Concat(heard, Digits(pin));
  heard = Concat(heard, {"getdigit 10000: 0", Prompt("p_ab_mainmenu"), "caller hangs up"});
  EXPECT_TRUE(run.InOrder(heard));
  EXPECT_EQ(run.Count(Prompt("p_ab_yournewpinis")), 1);
  EXPECT_EQ(run.Count(Prompt("p_ab_mainmenu")), 2);

  const ScenarioRun refused = RunCall(
      "pin_menu", {Sql("CREATE TRIGGER nopin BEFORE UPDATE OF pin ON answer BEGIN SELECT RAISE(ABORT, 'no'); END")});
  EXPECT_EQ(refused.Rows("SELECT pin FROM answer WHERE phone_int = '200'"), Lines{"4711"});
  EXPECT_EQ(refused.Find(Prompt("p_ab_yournewpinis")), -1);
  EXPECT_TRUE(refused.InOrder(Concat({"getdigit 10000: 1", Prompt("p_ab_yourpinis")},
                                     Digits("4711"))));
  EXPECT_TRUE(refused.Logged("error: no new PIN could be stored for mailbox '200'")) << refused.hostOutput;
}

// The mailbox's row goes while its owner is in the menus (an administrator
// deletes it right after the login): a new PIN is neither stored nor
// announced, and the log line names the mailbox.
TEST(AnswerPinMenu, AMailboxWhoseRowIsGoneIsNamedInTheLog) {
  const ScenarioRun run = RunCall(
      "pin_menu", {Sql("CREATE TRIGGER gone AFTER INSERT ON logfile BEGIN DELETE FROM answer; END")});
  EXPECT_TRUE(run.Rows("SELECT * FROM answer").empty()) << run.Dump();
  EXPECT_TRUE(run.InOrder({"getdigit 10000: 1", Prompt("p_ab_yourpinis"), "getdigit 10000: 1"})) << run.Dump();
  EXPECT_EQ(run.Find(Prompt("p_ab_yournewpinis")), -1) << run.Dump();
  EXPECT_TRUE(run.Logged("KOVATEL Voicemail: error: no new PIN stored: mailbox '200' has no row"))
      << run.hostOutput;
}

// A new PIN takes effect only once its owner has heard it: a hang-up before
// its last digit has been spoken keeps the PIN she knows; one after it keeps
// the new one, the PIN she heard.
TEST(AnswerPinMenu, ANewPinIsStoredOnlyOnceItsLastDigitWasSpoken) {
  // Where the announcement lies on the call's clock: the transcript gives
  // the moment it was queued (nothing plays before it after the key's
  // pause) and the length of each item (a PIN has five digits of one
  // length, whichever they are).
  const ScenarioRun probe = RunCall("pin_menu", {Line("at 10 keys 1\nat 15 keys 1\nat 60 hangup")});
  const int announced = probe.Find(Prompt("p_ab_yournewpinis"));
  ASSERT_GE(announced, 0) << probe.Dump();
  const int64_t begin = TimeOf(probe, announced) - TimeOf(probe, 0);
  int64_t lastDigit = -1;  // when the last digit starts to play
  int64_t at = begin;
  int digits = 0;
  const std::regex item(" (play text \"([0-9]?)\"|play pause|play text \"P [a-z_]+\") ([0-9]+) ms$");
  for (int i = announced; i < static_cast<int>(probe.transcript.size()) && digits < 5; ++i) {
    std::smatch m;
    if (!std::regex_search(probe.transcript[i], m, item)) continue;
    if (m[2].length() == 1 && ++digits == 5) lastDigit = at;
    at += std::stoll(m[3]);
  }
  ASSERT_EQ(digits, 5) << probe.Dump();
  const std::string probePin = probe.Rows("SELECT pin FROM answer WHERE phone_int = '200'").at(0);
  ASSERT_NE(probePin, "4711");

  struct Case {
    const char* what;
    int64_t hangupMs;
    bool stored;
  };
  const Case cases[] = {
      {"0.1 s into the announcement", begin + 100, false},
      {"just before the last digit", lastDigit - 10, false},
      {"during the last digit", lastDigit + 30, false},
      {"right after the last digit", lastDigit + 70, true},
      {"in the menu after it", lastDigit + 3000, true},
  };
  for (const Case& c : cases) {
    char when[32];
    std::snprintf(when, sizeof when, "%.3f", c.hangupMs / 1000.0);
    const ScenarioRun run =
        RunCall("pin_menu", {Line(std::string("at 10 keys 1\nat 15 keys 1\nat ") + when + " hangup")});
    ASSERT_GE(run.Find(Prompt("p_ab_yournewpinis")), 0) << c.what << "\n" << run.Dump();
    ASSERT_GE(run.Find("caller hangs up"), 0) << c.what;
    const Lines pin = run.Rows("SELECT pin FROM answer WHERE phone_int = '200'");
    ASSERT_EQ(pin.size(), 1u) << c.what;
    if (!c.stored) {
      EXPECT_EQ(pin[0], "4711") << c.what << "\n" << run.Dump();
      continue;
    }
    // The PIN stored is the one she heard.
    EXPECT_TRUE(std::regex_match(pin[0], std::regex("[1-9][0-9]{4}"))) << c.what << ": " << pin[0];
    EXPECT_TRUE(run.InOrder(Concat({Prompt("p_ab_yournewpinis")}, Digits(pin[0])))) << c.what;
  }
}

// --- the greeting menu ----------------------------------------------------------

// Key 2 plays the greeting when there is one; without one it is an invalid
// choice.
TEST(AnswerGreetingMenu, KeyTwoPlaysTheGreetingOrIsInvalid) {
  const ScenarioRun with = RunCall("greeting_menu", {Sql("UPDATE answer SET greeting = 'greeting_200'")},
                               {{"record/greeting_200.pcm", OldGreeting()}});
  EXPECT_TRUE(with.InOrder({Prompt("p_ab_hearorchangegreeting"), "getdigit 10000: 2",
                            Prompt("p_ab_changegreeting"), Prompt("p_ab_heargreeting"), "getdigit 10000: 2",
                            Prompt("p_ab_playgreeting"), "play pause 500 ms",
                            "play recording greeting_200.pcm 2000 ms", "play pause 1000 ms", "getdigit 0:",
                            Prompt("p_ab_changegreeting")}));
  EXPECT_EQ(with.Find(Prompt("p_ab_invalidchoice")), -1);

  const ScenarioRun without = RunCall("greeting_menu");
  EXPECT_TRUE(without.InOrder({Prompt("p_ab_recordgreeting"), "getdigit 10000: 2", Prompt("p_ab_recordgreeting2"),
                               "getdigit 10000: 2", Prompt("p_ab_invalidchoice"),
                               Prompt("p_ab_recordgreeting2")}));
  EXPECT_EQ(without.Find(Prompt("p_ab_playgreeting")), -1);
  EXPECT_EQ(without.Find(Prompt("p_ab_heargreeting")), -1);
}

// A new greeting replaces the old one only when it is long enough to keep; a
// take too short leaves the old greeting, file and row, as it was.
TEST(AnswerGreetingMenu, ANewGreetingReplacesTheOldOneOnlyWhenLongEnough) {
  struct Case {
    const char* what;
    const char* speech;
    bool replaced;
  };
  for (const Case& c : {Case{"too short", "at 19 speech tone 0.3", false}, Case{"long enough", "at 19.5 speech tone 3", true}}) {
    const std::string old = OldGreeting();
    const ScenarioRun run = RunCall("greeting_again", {Line(std::string("at 10 keys 2\nat 15 keys 1\n") + c.speech +
                                                        "\nat 40 hangup")},
                                {{"record/greeting_200.pcm", old}});
    ASSERT_TRUE(run.InOrder({Prompt("p_ab_changegreeting"), "getdigit 10000: 1", Prompt("p_ab_saygreeting"),
                             "record start /record/greeting_200_new_", "record end", Prompt("p_thankyou"),
                             Prompt("p_ab_changegreeting")}))
        << c.what;
    EXPECT_EQ(run.Find(Prompt("p_ab_greetingwasrecorded")) >= 0, c.replaced) << c.what;
    // The operator sees why the greeting stayed: the 0.3 s of speech with the
    // half second of margin after it.
    const int start = run.Find("record start /record/");
    ASSERT_GE(start, 0) << c.what;
    const std::string take = run.transcript[start].substr(run.transcript[start].find("/record/") + 8);
    EXPECT_EQ(run.Logged("KOVATEL Voicemail: greeting recording " + take +
                         " dropped: 879 ms without the silence around it, under the 1 s a greeting needs"),
              !c.replaced)
        << c.what << "\n" << run.hostOutput;
    EXPECT_EQ(run.Rows("SELECT greeting FROM answer WHERE phone_int = '200'"), Lines{"greeting_200"}) << c.what;
    EXPECT_EQ(FilesIn(run, "record"), Lines{"greeting_200.pcm"}) << c.what << ": no take is left behind";
    const std::string now = e2e::ReadText(run.product / "record" / "greeting_200.pcm");
    EXPECT_EQ(now == old, !c.replaced) << c.what;
    if (c.replaced) {
      EXPECT_GE(now.size(), 16000u) << c.what;
    }
  }
}

// The greeting's own silence watch: 8 s of silence at the start, 3 s once
// those have passed, 60 s at most.
TEST(AnswerGreetingMenu, SilenceAndLengthEndTheGreetingRecording) {
  struct Case {
    const char* what;
    const char* speech;
    int64_t wantStopMs;  // from the start of the call
    bool kept;
  };
  // The recording starts at 18.92 s.
  const Case cases[] = {
      {"silent", "", 18920 + 8000, false},
      {"speaks 20 s", "at 20 speech tone 20", 40000 + 3000, true},
      {"speaks 70 s", "at 20 speech tone 70", 18920 + 60000, true},
  };
  for (const Case& c : cases) {
    const ScenarioRun run = RunCall("greeting_watch", {Line(std::string("at 10 keys 2\nat 15 keys 1\n") + c.speech +
                                                        "\nat 200 hangup")});
    const int start = run.Find("record start /record/greeting_200_new_");
    const int end = run.Find("record end");
    ASSERT_TRUE(start >= 0 && end > start) << c.what << "\n" << run.Dump();
    EXPECT_EQ(TimeOf(run, start) - TimeOf(run, 0), 18920) << c.what;
    EXPECT_NEAR(TimeOf(run, end) - TimeOf(run, 0), c.wantStopMs, 100) << c.what;
    EXPECT_EQ(run.Rows("SELECT greeting FROM answer WHERE phone_int = '200'"),
              Lines{c.kept ? "greeting_200" : ""})
        << c.what;
    EXPECT_EQ(FilesIn(run, "record"), c.kept ? Lines{"greeting_200.pcm"} : Lines{}) << c.what;
  }
}

// --- the message menu -------------------------------------------------------------

TEST(AnswerMessageMenu, KeysOfTheMessageMenu) {
  const std::string menu = Prompt("p_ab_msg_again");
  struct Case {
    const char* what;
    const char* line;
    Lines heard;
    int nextMessage;  // "p_ab_nextmsg" said
  };
  const Case cases[] = {
      {"1 plays the message again",
       "at 10 keys 1\nat 20 hangup",
       {"aaaa_200_1.pcm", menu, "getdigit 0: 1", "aaaa_200_1.pcm", "play pause 1000 ms", menu,
        "caller hangs up"},
       0},
      {"7 is invalid and moves on",
       "at 10 keys 7\nat 20 hangup",
       {"aaaa_200_1.pcm", menu, "getdigit 0: 7", Prompt("p_ab_invalidchoice"),
        "play pause 2000 ms", Prompt("p_ab_nextmsg"), "bbbb_200_2.pcm", menu},
       1},
      {"* is invalid and moves on",
       "at 10 keys *\nat 20 hangup",
       {"aaaa_200_1.pcm", menu, "getdigit 0: *", Prompt("p_ab_invalidchoice"), Prompt("p_ab_nextmsg"),
        "bbbb_200_2.pcm"},
       1},
      {"0 leaves the play-back",
       "at 10 keys 0\nat 20 hangup",
       {"aaaa_200_1.pcm", menu, "getdigit 0: 0", Prompt("p_ab_mainmenu"), "caller hangs up"},
       0},
      {"no key shows the menu again",
       "at 50 hangup",
       {"aaaa_200_1.pcm", menu, "getdigit 0: none", Prompt("p_ab_invalidchoice"), "play pause 2000 ms", menu,
        "caller hangs up"},
       0},
      {"five passes without a key end the call",
       "at 3600 hangup",
       {"aaaa_200_1.pcm", menu, "getdigit 0: none", menu, "getdigit 0: none", menu, "getdigit 0: none", menu,
        "getdigit 0: none", menu, "getdigit 0: none", Prompt("p_ab_invalidchoice"), Prompt("p_canthelpyou"),
        Prompt("p_bye"), "hangup", "end"},
       0},
  };
  for (const Case& c : cases) {
    const ScenarioRun run = RunCall("message_menu", {Line(c.line)});
    EXPECT_TRUE(run.InOrder(c.heard)) << c.what;
    EXPECT_EQ(run.Count(Prompt("p_ab_nextmsg")), c.nextMessage) << c.what << "\n" << run.Dump();
    if (c.nextMessage == 0) {
      EXPECT_EQ(run.Find("bbbb_200_2.pcm"), -1) << c.what;
    }
    EXPECT_EQ(run.Find(Prompt("p_ab_msg_saved")), -1) << c.what;
    EXPECT_LE(run.Count("getdigit 0: none"), 5) << c.what;
    // None of these keys marks a message played.
    EXPECT_EQ(run.Rows("SELECT result, record, played FROM logfile ORDER BY result, record"),
              (Lines{"AB-Abfrage||", "Anrufbeantworter|aaaa_200_1|", "Anrufbeantworter|bbbb_200_2|"}))
        << c.what;
  }
}

// A listener presses 3 (next, which marks the message heard) after a
// message and hangs up during the pause that follows the key: the key
// counts. Other keys mark nothing.
TEST(AnswerMessageMenu, AKeyBeforeAHangUpCounts) {
  struct Case {
    const char* what;
    const char* line;
    const char* firstPlayed;   // aaaa_200_1
    const char* secondPlayed;  // bbbb_200_2
  };
  const Case cases[] = {
      {"3, hang-up 0.5 s later", "at 10 keys 3\nat 10.5 hangup", "yes", ""},
      {"3, hang-up 1.4 s later", "at 10 keys 3\nat 11.4 hangup", "yes", ""},
      {"3 on the last message, hang-up 0.5 s later", "at 10 keys 3\nat 30 keys 3\nat 30.5 hangup", "yes", "yes"},
      {"2, hang-up 0.5 s later", "at 10 keys 2\nat 10.5 hangup", "", ""},
  };
  for (const Case& c : cases) {
    const ScenarioRun run = RunCall("message_menu", {Line(c.line)});
    EXPECT_TRUE(run.InOrder({"getdigit 0:", "caller hangs up", "end"})) << c.what << "\n" << run.Dump();
    EXPECT_EQ(run.Rows("SELECT record, played FROM logfile WHERE record <> '' ORDER BY record"),
              (Lines{std::string("aaaa_200_1|") + c.firstPlayed, std::string("bbbb_200_2|") + c.secondPlayed}))
        << c.what << "\n" << run.Dump();
  }
}

// Messages the clean-up removed (files deleted, row marked "del") or marked
// for removal ("todel") are neither counted nor played.
TEST(AnswerMessageMenu, RemovedMessagesAreNeitherCountedNorPlayed) {
  struct Case {
    const char* what;
    const char* sql;
    Lines heard;
    Lines gone;  // never played
  };
  const Case cases[] = {
      {"the newer one removed", "UPDATE logfile SET rec_ext = 'del' WHERE record = 'aaaa_200_1'",
       {Prompt("p_ab_youhaveonemsg"), Prompt("p_ab_nowplaying1msg"), "bbbb_200_2.pcm", Prompt("p_ab_msg_again")},
       {"aaaa_200_1"}},
      {"the older one marked", "UPDATE logfile SET rec_ext = 'todel' WHERE record = 'bbbb_200_2'",
       {Prompt("p_ab_youhaveonemsg"), Prompt("p_ab_nowplaying1msg"), "aaaa_200_1.pcm", Prompt("p_ab_msg_again")},
       {"bbbb_200_2"}},
      {"both removed", "UPDATE logfile SET rec_ext = 'del'", {Prompt("p_ab_nomsg"), Prompt("p_ab_mainmenu")},
       {"aaaa_200_1", "bbbb_200_2"}},
  };
  for (const Case& c : cases) {
    const ScenarioRun run = RunCall("message_menu", {Sql(c.sql), Line("at 60 hangup")});
    EXPECT_TRUE(run.InOrder(c.heard)) << c.what << "\n" << run.Dump();
    for (const std::string& name : c.gone) EXPECT_EQ(run.Find(name), -1) << c.what << ": " << name;
  }
}

}  // namespace
