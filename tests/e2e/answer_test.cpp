// The voice-mail plug-in end to end: scripted calls through kvhost, checked
// by their transcript, the database rows and the files they leave.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_scenario.h"

namespace fs = std::filesystem;
using e2e::Lines;

namespace {

using e2e::Quote;
using e2e::Shell;
using e2e::SplitLines;

// One scripted call and what it left behind.
struct Call : e2e::ScenarioRun {
  // The call-log rows, oldest first.
  Lines Logfile() const {
    return Rows("SELECT userid, phone_remote, phone_local, called, calledid, result, record, "
                "played, rec_ext FROM logfile ORDER BY sortid DESC");
  }
  // Collects every file with extension ext (given with its dot, as ".eml") anywhere below
  // product/folderName, sorted by path so that index 0 is stable between runs. A missing folder
  // yields an empty list, so tests can assert that nothing was written.
  std::vector<fs::path> Files(const std::string& folderName, const std::string& ext) const {
    std::vector<fs::path> found;
    const fs::path dir = product / folderName;
    if (!fs::exists(dir)) return found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.path().extension() == ext) found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
  }
  // Milliseconds since midnight of a transcript line's time stamp.
  int64_t TimeOf(int index) const {
    // at() throws on an index outside the transcript instead of reading past it.
    const std::string& line = transcript.at(index);
    int h = 0, m = 0, s = 0, ms = 0;
    // Reads the leading "H:M:S.ms" stamp; fields that do not match keep 0. For example,
    // "14:05:03.250 ..." gives ((14*60+5)*60+3)*1000+250 = 50703250.
    std::sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms);
    return ((h * 60 + m) * 60 + s) * 1000 + ms;
  }
  // Checks that the labels are played in this order (each one after the one before).
  void ExpectInOrder(const Lines& texts) const { EXPECT_TRUE(InOrder(texts)); }
};

// The transcript text for a spoken prompt: "p_bye" becomes play text "P p_bye".
std::string Prompt(const std::string& label) { return "play text \"P " + label + "\""; }

// Runs tests/e2e/answer/NAME.scn, with extra SQL lines set up first.
// lineOverride, when given, replaces the caller's side of the line.
Call RunCall(const std::string& name, const Lines& extraSql = {}, const std::string& lineOverride = "") {
  Call call;
  // Fills only the ScenarioRun base part of call; Call adds no fields of its own.
  static_cast<e2e::ScenarioRun&>(call) = e2e::NewRun("answer_" + name);

  std::string scenario = e2e::ReadText(e2e::kScenarioRoot / "answer" / (name + ".scn"));
  std::string extra;
  for (const auto& sql : extraSql) extra += sql + "\n";
  // The offset of the "[line]" section. Without one, the SQL goes at the end, and an override
  // starts a new "[line]" section there.
  size_t line = scenario.find("[line]");
  if (line == std::string::npos) line = scenario.size();
  // Everything from "[line]" on is replaced. The text before it stays as it was, so the offset
  // found above still points at the new "[line]" for the insert that follows.
  if (!lineOverride.empty()) scenario = scenario.substr(0, line) + "[line]\n" + lineOverride + "\n";
  // The extra SQL is placed just before the caller's side. For example, "A\n[line]\nat 4 hangup\n"
  // with one SQL line becomes "A\nSQL\n\n[line]\nat 4 hangup\n".
  scenario.insert(line, extra + "\n");
  e2e::RunHost(call, name, scenario);
  return call;
}

// An HTTP listener for the job notification, run by the helper script.
struct Listener {
  fs::path log, portFile;
  pid_t pid = -1;
  int port = 0;
  explicit Listener(const fs::path& folder) {
    fs::create_directories(folder);
    log = folder / "requests.txt";
    portFile = folder / "port.txt";
    // The child runs the helper script, which writes its port to portFile and each request it
    // receives as a line of log.
    pid = fork();
    if (pid == 0) {
      execlp("python3", "python3", (e2e::kScenarioRoot / "voicetool.py").c_str(), "listen", portFile.c_str(),
             log.c_str(), static_cast<char*>(nullptr));
      // Reached only if exec fails. _exit leaves at once, so the child never runs the test's own
      // code or exit handlers.
      _exit(127);
    }
    // Waits up to 600 × 50 ms = 30 s for the port file.
    for (int i = 0; i < 600 && !fs::exists(portFile); ++i)  // python starts slowly on a busy machine
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // atoi gives 0 for text that is not a number; the tests catch that with ASSERT_GT(port, 0).
    port = std::atoi(e2e::ReadText(portFile).c_str());
  }
  ~Listener() {
    // pid is -1 when fork failed, and then there is no child to stop.
    if (pid > 0) kill(pid, SIGTERM);
  }
  Lines Requests(size_t atLeast) const {
    // Polls up to 200 × 50 ms = 10 s until at least atLeast lines are logged. It then returns
    // whatever is there, so a caller's size assertion reports a shortfall instead of hanging.
    for (int i = 0; i < 200 && SplitLines(e2e::ReadText(log)).size() < atLeast; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return SplitLines(e2e::ReadText(log));
  }
};

// The message name of the first recording in the transcript: the text after "/record/" up to its
// last dot. A line ending in "/record/1a2b3c4d_200_5e6f7a8b.pcm" gives "1a2b3c4d_200_5e6f7a8b".
// The result is empty when nothing was recorded.
std::string RecordedName(const Call& call) {
  const int i = call.Find("record start /record/");
  if (i < 0) return "";
  const std::string& line = call.transcript[i];
  const std::string name = line.substr(line.find("/record/") + 8);
  return name.substr(0, name.rfind('.'));
}

// The voice files of a stored message pass the real tools.
void ExpectPlayableMessage(const Call& call, const std::string& name) {
  const fs::path record = call.product / "record";
  int status = 0;
  // mpg123 -t decodes the file without playing it; a nonzero exit status means it could not decode
  // the file.
  Shell("mpg123 -q -t " + Quote((record / (name + ".mp3")).string()) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << "mpg123 refused " << name << ".mp3";
  const std::string wav = Quote((record / (name + ".wav")).string());
  // soxi prints one property per call. The stored .wav must be an 8000 Hz, single-channel, A-law
  // WAV.
  EXPECT_EQ(Shell("soxi -t " + wav), "wav\n");
  EXPECT_EQ(Shell("soxi -r " + wav), "8000\n");
  EXPECT_EQ(Shell("soxi -c " + wav), "1\n");
  EXPECT_EQ(Shell("soxi -e " + wav), "A-law\n");
  // For the raw .pcm take, only its existence is checked.
  EXPECT_TRUE(fs::exists(record / (name + ".pcm")));
}

Lines MailOf(const fs::path& eml) {
  // The helper script prints the mail as lines such as "to=ADDRESS" and
  // "attachment=NAME|TYPE|BYTES", which the tests match whole with Has.
  return SplitLines(Shell("python3 " + Quote((e2e::kScenarioRoot / "voicetool.py").string()) + " mail " +
                          Quote(eml.string())));
}

bool Has(const Lines& lines, const std::string& text) {
  // Only a whole line matches; a line that merely contains text does not.
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(AnswerDeposit, MessageIsStoredLoggedNotifiedAndMailed) {
  Listener listener(testkit::ScratchDir("answer_listener"));
  ASSERT_GT(listener.port, 0);
  // The two config rows switch the job notification on and point it at this test's listener port.
  const Call call = RunCall("deposit", {"INSERT OR REPLACE INTO config (label, value) VALUES ('notifyEnable', 'yes')",
                                    "INSERT OR REPLACE INTO config (label, value) VALUES ('notifyPort', '" +
                                        std::to_string(listener.port) + "')"});
  // The mailbox number 200 is spoken digit by digit, with a shorter pause after the first digit.
  call.ExpectInOrder({"play pause 700 ms", Prompt("p_ab_thisismailboxofnr"), "play text \"2\"",
                      "play pause 400 ms", "play text \"0\"", "play text \"0\"", "play pause 700 ms",
                      Prompt("p_ab_noonehere"), Prompt("p_ab_leaveyourmsg"), "play pause 500 ms",
                      Prompt("p_ab_msgbeep"), "record start /record/", "record end",
                      Prompt("p_thankyou"), Prompt("p_bye"), "hangup"});
  const std::string name = RecordedName(call);
  // Message names have the form: eight hex digits, the mailbox number, eight hex digits.
  ASSERT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{8}_200_[0-9a-f]{8}"))) << name;
  // Row fields in order: user u1, caller, mailbox 200, called name, contact c1, result, message
  // name, not yet played, file type mp3.
  EXPECT_EQ(call.Logfile(), Lines{"u1|0301234567|200|Anna Meier|c1|Anrufbeantworter|" + name +
                                  "||mp3"});
  ExpectPlayableMessage(call, name);

  const auto mails = call.Files("mail.out", ".eml");
  ASSERT_EQ(mails.size(), 1u) << call.hostOutput;
  const Lines mail = MailOf(mails[0]);
  EXPECT_TRUE(Has(mail, "to=anna.meier@example.com")) << mails[0];
  // The size given for the attachment must equal the size of the mp3 on disk.
  EXPECT_TRUE(Has(mail, "attachment=" + name + ".mp3|audio/mpeg|" +
                            std::to_string(fs::file_size(call.product / "record" / (name + ".mp3")))))
      << e2e::ReadText(mails[0]);

  const Lines requests = listener.Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  // The single request carries the owner u1 of the new message.
  EXPECT_NE(requests[0].find("operation=eFullSyncDataSourceOwnerNoData&owner=u1|KOVATEL 3.0.24"),
            std::string::npos)
      << requests[0];
}

TEST(AnswerDeposit, TheMailboxIsTheCalledNumberOrTheOneDivertedFrom) {
  struct Case {
    const char* scenario;
    // The first five logfile columns; for a mailbox with no owner, the user is 0 and the contact
    // id is empty.
    const char* owner;      // userid, caller, mailbox, called, calledid of the row
    const char* mailedTo;   // nullptr: no mail
  };
  // A mailbox with an owner is logged and mailed to that owner. Mailbox 300 without an owner is
  // logged under user 0 with "(Administrator)" and is not mailed, though the message is still
  // stored and playable.
  const Case cases[] = {
      {"diverted", "u1|0301234567|200|Anna Meier|c1", "to=anna.meier@example.com"},
      {"diverted_nobody", "0|0301234567|300|(Administrator)|", nullptr},
  };
  for (const Case& c : cases) {
    const Call call = RunCall(c.scenario);
    const std::string name = RecordedName(call);
    EXPECT_EQ(call.Logfile(), Lines{std::string(c.owner) + "|Anrufbeantworter|" + name + "||mp3"})
        << c.scenario << "\n" << call.Dump();
    ExpectPlayableMessage(call, name);
    const auto mails = call.Files("mail.out", ".eml");
    if (c.mailedTo == nullptr) {
      EXPECT_TRUE(mails.empty()) << c.scenario;
    } else {
      ASSERT_EQ(mails.size(), 1u) << c.scenario << call.hostOutput;
      EXPECT_TRUE(Has(MailOf(mails[0]), c.mailedTo)) << c.scenario;
    }
  }
}

TEST(AnswerDeposit, AMessageForThreeContactsIsLoggedForEachAndMailedOnce) {
  Listener listener(testkit::ScratchDir("answer_listener3"));
  ASSERT_GT(listener.port, 0);
  const Call call = RunCall("three_contacts",
                            {"INSERT OR REPLACE INTO config (label, value) VALUES ('notifyEnable', 'yes')",
                             "INSERT OR REPLACE INTO config (label, value) VALUES ('notifyPort', '" +
                                 std::to_string(listener.port) + "')"});
  const std::string name = RecordedName(call);
  ASSERT_FALSE(name.empty()) << call.Dump();
  // The row of the call is updated for the first contact, one row is added for
  // each other; the caller's number has lost its prefix 00.
  const Lines rows = call.Rows("SELECT userid, phone_remote, calledid, record FROM logfile ORDER BY calledid");
  // ORDER BY calledid gives a fixed order c1, c2, c3, so the rows compare as a list. All three
  // rows refer to the same message file.
  EXPECT_EQ(rows, (Lines{"u1|0301234567|c1|" + name, "u1|0301234567|c2|" + name,
                         "u2|0301234567|c3|" + name}));
  const Lines requests = listener.Requests(3);
  ASSERT_EQ(requests.size(), 3u);
  Lines owners;
  // Takes the two characters after "owner="; this assumes two-character user ids such as u1.
  // Sorting removes the order in which the requests arrived.
  for (const auto& r : requests) owners.push_back(r.substr(r.find("owner=") + 6, 2));
  std::sort(owners.begin(), owners.end());
  EXPECT_EQ(owners, (Lines{"u1", "u1", "u2"}));

  Lines recipients;
  // The "to=" lines are gathered from all mail files, so the check holds however the mails are
  // split. Each address must appear exactly once.
  for (const auto& eml : call.Files("mail.out", ".eml"))
    for (const auto& line : MailOf(eml))
      if (line.rfind("to=", 0) == 0) recipients.push_back(line.substr(3));
  std::sort(recipients.begin(), recipients.end());
  EXPECT_EQ(recipients, (Lines{"anna.meier@example.com", "bert.kunz@example.com", "carl.lang@example.com"}));
}

TEST(AnswerDeposit, AKeyDuringTheGreetingLeadsToTheMailboxAccess) {
  const Call five = RunCall("greeting_key");
  five.ExpectInOrder({Prompt("p_ab_leaveyourmsg"), "getdigit 0: 5", Prompt("p_hello"),
                      "play pause 500 ms", Prompt("p_ab_iamthemailbox"), Prompt("p_ab_enter_pin")});
  EXPECT_EQ(five.Find("record start"), -1);
  EXPECT_TRUE(five.Logfile().empty()) << "the row of the call is deleted";

  const Call hash = RunCall("greeting_hash");
  // With #, the caller skips straight to the beep and records; the mailbox access prompt must not
  // appear.
  hash.ExpectInOrder({"getdigit 0: #", "play pause 500 ms", Prompt("p_ab_msgbeep"), "record start"});
  EXPECT_EQ(hash.Find(Prompt("p_ab_iamthemailbox")), -1);
  ExpectPlayableMessage(hash, RecordedName(hash));
}

TEST(AnswerDeposit, AMessageUnderTwoSecondsIsDropped) {
  struct Case {
    const char* scenario;
    bool mailed;
  };
  // "short" sends no mail for the dropped message. "short_always" still mails the owner, but
  // without an attachment.
  for (const Case& c : {Case{"short", false}, Case{"short_always", true}}) {
    const Call call = RunCall(c.scenario);
    ASSERT_GE(call.Find("record end"), 0) << call.Dump();
    // The operator sees why no message arrived: the 1 s of speech with its
    // half second of margin on each side, to the last sample.
    EXPECT_TRUE(call.Logged("KOVATEL Voicemail: recording " + RecordedName(call) +
                            ".pcm dropped: 1999 ms without the silence around it, under the 2 s a message needs"))
        << c.scenario << "\n" << call.hostOutput;
    // The row of the call stays as it was written before the recording.
    EXPECT_EQ(call.Logfile(), Lines{"u1|0301234567|200|||Anrufbeantworter|||"}) << c.scenario;
    // Neither the raw take nor an mp3 of the dropped message is kept.
    EXPECT_TRUE(call.Files("record", ".pcm").empty()) << c.scenario;
    EXPECT_TRUE(call.Files("record", ".mp3").empty()) << c.scenario;
    const auto mails = call.Files("mail.out", ".eml");
    ASSERT_EQ(mails.size(), c.mailed ? 1u : 0u) << c.scenario << call.hostOutput;
    if (c.mailed) {
      const Lines mail = MailOf(mails[0]);
      EXPECT_TRUE(Has(mail, "to=anna.meier@example.com"));
      // rfind(prefix, 0) == 0 is a starts-with test; no mail line may begin with "attachment=".
      for (const auto& line : mail) EXPECT_NE(line.rfind("attachment=", 0), 0u) << line;
    }
  }
}

TEST(AnswerRecording, SilenceAndLengthEndTheRecording) {
  struct Case {
    const char* scenario;
    int64_t speechStartMs, speechMs;  // from the start of the call
    int64_t wantStopMs;               // from the start of the call
  };
  // The recording starts at 8.26 s; with 8 s, 3 s and 60 s: a silent caller
  // is cut off after 8 s, a speaker 3 s after the speech ends, nobody after 60 s.
  const Case cases[] = {
      {"silent", 0, 0, 8260 + 8000},
      {"speaks20", 10000, 25000, 35000 + 3000},
      {"speaks70", 10000, 90000, 8260 + 60000},
  };
  for (const Case& c : cases) {
    const Call call = RunCall(c.scenario);
    const int start = call.Find("record start");
    const int end = call.Find("record end");
    // Find returns -1 when a text is absent, so start >= 0 and end > start also proves the
    // recording ended after it began.
    ASSERT_TRUE(start >= 0 && end > start) << call.Dump();
    const int64_t callStart = call.TimeOf(0);
    // Times are taken relative to the first transcript line, because the stamps are times of day.
    EXPECT_EQ(call.TimeOf(start) - callStart, 8260) << c.scenario;
    // The stop time may differ by up to 100 ms. For example, in speaks20 the speech ends at 35 s,
    // so the stop is expected near 38000 ms.
    EXPECT_NEAR(call.TimeOf(end) - callStart, c.wantStopMs, 100) << c.scenario;
  }
}

TEST(AnswerMailbox, TheOwnerHearsAndSortsNewMessages) {
  const Call call = RunCall("owner");
  call.ExpectInOrder({
      Prompt("p_hello"), Prompt("p_ab_youhave"), "play text \"2\"", Prompt("p_ab_newmsg"),
      Prompt("p_ab_nowplayingmsg"),
      // the newest first: today 14:05
      Prompt("p_ab_received"), Prompt("p_today"), Prompt("p_attime"), "play text \"14\"",
      Prompt("p_clock"), "play text \"5\"", "play pause 1000 ms", "aaaa_200_1.pcm",
      Prompt("p_ab_msg_again"), Prompt("p_ab_press0"), "play pause 10000 ms", "getdigit 0: 2",
      Prompt("p_ab_msg_saved"), Prompt("p_ab_nextmsg"),
      // three days ago: weekday, "den", day, month
      Prompt("p_ab_received"), "play text \"Freitag\"", "play pause 100 ms", Prompt("p_den"),
      "play text \"27.\"", "play text \"Februar\"", Prompt("p_attime"), "play text \"10\"",
      Prompt("p_clock"), "play text \"0\"", "bbbb_200_2.pcm", "getdigit 0: 3",
      Prompt("p_ab_mainmenu"), Prompt("p_ab_recordgreeting"), "caller hangs up", "end"});
  EXPECT_EQ(call.Find(Prompt("p_ab_iamthemailbox")), -1) << "known by the caller number";
  EXPECT_EQ(call.Find("cccc_200_3"), -1) << "a played message is not announced";
  // The last row is the owner's own call to the mailbox, logged as result AB-Abfrage under user 0
  // with caller and mailbox both 200.
  EXPECT_EQ(call.Logfile(), (Lines{"u1|0301234567|200|Anna Meier|c1|Anrufbeantworter|cccc_200_3|yes|mp3",
                                   "u1|0301234567|200|Anna Meier|c1|Anrufbeantworter|bbbb_200_2|yes|mp3",
                                   "u1|0301234567|200|Anna Meier|c1|Anrufbeantworter|aaaa_200_1||mp3",
                                   "0|200|200|||AB-Abfrage|||"}));
}

TEST(AnswerMailbox, MoreThanFiftyNineMessagesAreAnnouncedAsMoreThan59) {
  // Generates 64 rows, i = 1 to 64, for user u1 and mailbox 200, named m1 to m64, each with an
  // empty played column.
  const std::string rows =
      "INSERT INTO logfile WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < 64) SELECT 'u1', printf('%08x', 2522510000 + i), '01.03.2026 09:00:00', "
      "'0301234567', '200', '', '', 'Anrufbeantworter', 'm' || i, '', 'mp3' FROM n";
  // The DELETE leaves only the generated rows. The override ends the call after 12 s, once the
  // count has been announced.
  const Call call = RunCall("owner", {"DELETE FROM logfile", rows}, "at 12 hangup");
  // 64 new messages are spoken as "more than" 59, and m1 is the first message played.
  call.ExpectInOrder({Prompt("p_ab_youhave"), Prompt("p_ab_more_than"), "play text \"59\"",
                      Prompt("p_ab_newmsg"), Prompt("p_ab_nowplayingmsg"), "m1.pcm"});
}

TEST(AnswerMailbox, ANewMailboxGetsAFiveDigitPin) {
  const Call call = RunCall("new_mailbox");
  const Lines rows = call.Rows("SELECT phone_int, pin FROM answer WHERE phone_int = '300'");
  ASSERT_EQ(rows.size(), 1u);
  // The row reads "300|NNNNN"; skipping the 4 characters of "300|" leaves the PIN.
  const std::string pin = rows[0].substr(4);
  // Five digits, without a leading 0.
  ASSERT_TRUE(std::regex_match(pin, std::regex("[1-9][0-9]{4}"))) << pin;
  Lines spoken{Prompt("p_ab_iamthemailbox"), Prompt("p_ab_setredirect"), Prompt("p_ab_mainmenu"),
               "getdigit 10000: 1", Prompt("p_ab_yourpinis")};
  // The PIN is spoken one digit at a time, in order.
  for (char digit : pin) spoken.push_back("play text \"" + std::string(1, digit) + "\"");
  spoken.push_back(Prompt("p_ab_changepin"));
  call.ExpectInOrder(spoken);
  EXPECT_EQ(call.Find(Prompt("p_ab_enter_pin")), -1) << "the owner needs no PIN";
}

TEST(AnswerMailbox, PinLoginFailuresAndTimeOutsEndTheCall) {
  struct Case {
    const char* scenario;
    int notFound;   // "p_ab_pin_not_found" said
    int timeouts;   // "getdigit 10000: none"
  };
  // Five wrong PINs or three timeouts in a row both lead to the good-bye.
  for (const Case& c : {Case{"wrong_pins", 5, 0}, Case{"pin_timeouts", 0, 3}}) {
    const Call call = RunCall(c.scenario);
    EXPECT_EQ(call.Count(Prompt("p_ab_pin_not_found")), c.notFound) << c.scenario << call.Dump();
    EXPECT_EQ(call.Count("getdigit 10000: none"), c.timeouts) << c.scenario;
    // The good-bye prompt must be present before its order is checked.
    const int bye = call.Find(Prompt("p_canthelpyou"));
    ASSERT_GE(bye, 0) << c.scenario;
    call.ExpectInOrder({Prompt("p_canthelpyou"), "play pause 500 ms", Prompt("p_bye"), "hangup", "end"});
    EXPECT_EQ(call.Find("caller hangs up"), -1) << c.scenario << ": the system hangs up first";
    // These calls leave no call-log row.
    EXPECT_TRUE(call.Logfile().empty()) << c.scenario;
  }
}

TEST(AnswerMailbox, OnlyFifteenPinKeysCount) {
  const Call call = RunCall("pin_login");
  call.ExpectInOrder({Prompt("p_ab_iamthemailbox"), Prompt("p_ab_enter_pin"), "getdigit 10000: #",
                      Prompt("p_ab_nomsg"), Prompt("p_ab_mainmenu")});
  EXPECT_EQ(call.Find(Prompt("p_ab_pin_not_found")), -1);
  // The mailbox call of caller 0307777 to mailbox 201 leaves one AB-Abfrage row with user 0.
  EXPECT_EQ(call.Logfile(), Lines{"0|0307777|201|||AB-Abfrage|||"});
}

// The .pcm files a call left in the record folder, by name.
Lines RecordFiles(const Call& call) {
  Lines names;
  // Only file names are kept, in the sorted order that Files returns.
  for (const fs::path& p : call.Files("record", ".pcm")) names.push_back(p.filename().string());
  return names;
}

TEST(AnswerMailbox, AGreetingTooShortToKeepLeavesTheOldOne) {
  const Call call = RunCall("greeting_short");
  // The take is recorded under the temporary name "greeting_200_new_..." and not under the
  // greeting's own name.
  call.ExpectInOrder({Prompt("p_ab_hearorchangegreeting"), "getdigit 10000: 2",
                      Prompt("p_ab_changegreeting"), "getdigit 10000: 1", Prompt("p_ab_saygreeting"),
                      Prompt("p_ab_msgbeep"), "record start /record/greeting_200_new_", "record end",
                      Prompt("p_thankyou"), Prompt("p_ab_changegreeting")});
  EXPECT_EQ(call.Find(Prompt("p_ab_greetingwasrecorded")), -1);
  // The mailbox still refers to its old greeting.
  EXPECT_EQ(call.Rows("SELECT greeting FROM answer WHERE phone_int = '200'"), Lines{"greeting_200"});
  // A take that is too short is removed, and no .pcm is left at all.
  EXPECT_EQ(RecordFiles(call), Lines{});  // the take is gone
}

TEST(AnswerMailbox, ALongEnoughGreetingReplacesTheOldOne) {
  // This caller schedule presses 2 and then 1 to reach the greeting recording, and then speaks
  // long enough for the greeting to be kept.
  const Call call = RunCall("greeting_short", {}, "at 25 keys 2\nat 33 keys 1\nat 42 speech tone 3\nat 90 hangup");
  call.ExpectInOrder({"record start /record/greeting_200_new_", "record end",
                      Prompt("p_ab_greetingwasrecorded"), Prompt("p_ab_changegreeting")});
  // The greeting column stays greeting_200, because the new take replaces the file under that
  // name.
  EXPECT_EQ(call.Rows("SELECT greeting FROM answer WHERE phone_int = '200'"), Lines{"greeting_200"});
  EXPECT_EQ(RecordFiles(call), Lines{"greeting_200.pcm"});
  // The kept greeting is at least 16000 bytes long.
  EXPECT_GE(fs::file_size(call.product / "record" / "greeting_200.pcm"), 16000u);
}

// Two calls recording a greeting of one mailbox record under names of their
// own, so neither writes into the other's take.
TEST(AnswerMailbox, EachGreetingRecordingHasATemporaryNameOfItsOwn) {
  const std::string line = "at 25 keys 2\nat 33 keys 1\nat 42 speech tone 3\nat 90 hangup";
  std::string names[2];
  // Two separate calls run the same schedule, and each keeps the name of its own take.
  for (std::string& name : names) {
    const Call call = RunCall("greeting_short", {}, line);
    const int i = call.Find("record start /record/greeting_200_new_");
    ASSERT_GE(i, 0) << call.Dump();
    // The name is kept from "/record/" on, including the temporary suffix that must differ between
    // the two calls.
    name = call.transcript[i].substr(call.transcript[i].find("/record/"));
  }
  EXPECT_NE(names[0], names[1]);
}

// The greeting is named after the mailbox number, also when the main menu
// could not read the mailbox's row again (here: it was removed meanwhile).
TEST(AnswerMailbox, TheGreetingIsNamedAfterTheMailboxNumber) {
  // The trigger deletes mailbox 200's answer row once the call's AB-Abfrage log row is inserted,
  // that is, after the mailbox access has begun.
  const Call call = RunCall(
      "greeting_short",
      {"CREATE TRIGGER gone AFTER INSERT ON logfile WHEN NEW.result = 'AB-Abfrage' "
       "BEGIN DELETE FROM answer WHERE phone_int = '200'; END"},
      "at 25 keys 2\nat 33 keys 1\nat 42 speech tone 3\nat 90 hangup");
  call.ExpectInOrder({Prompt("p_ab_recordgreeting"), "getdigit 10000: 2", Prompt("p_ab_recordgreeting2"),
                      "record start /record/greeting_200_new_", "record end",
                      Prompt("p_ab_greetingwasrecorded")});
  EXPECT_EQ(RecordFiles(call), Lines{"greeting_200.pcm"});
}

// A hang-up at any key prompt ends the dialog at once; nothing is written after it.
TEST(AnswerHangup, EveryWaitEndsWhenTheCallerHangsUp) {
  struct Case {
    const char* where;
    const char* scenario;
    const char* line;
    int64_t endsWithinMs;   // after the hang-up
    Lines rows;             // call log afterwards
  };
  // The expected rows are the ones the scenario leaves by the time of the hang-up; a hang-up while
  // the host is still waiting writes nothing more.
  const Case cases[] = {
      // The host lets the greeting queued before the hang-up run out.
      {"greeting", "deposit", "at 4 hangup", 3000, {"u1|0301234567|200|||Anrufbeantworter|||"}},
      {"PIN entry", "wrong_pins", "at 8 keys 1\nat 9 hangup", 0, {}},
      {"message menu", "owner", "at 20 hangup", 0,
       {"u1|0301234567|200|Anna Meier|c1|Anrufbeantworter|cccc_200_3|yes|mp3",
        "u1|0301234567|200|Anna Meier|c1|Anrufbeantworter|bbbb_200_2||mp3",
        "u1|0301234567|200|Anna Meier|c1|Anrufbeantworter|aaaa_200_1||mp3",
        "0|200|200|||AB-Abfrage|||"}},
      {"main menu", "new_mailbox", "at 10 hangup", 0, {"0|300|300|||AB-Abfrage|||"}},
      {"PIN menu", "new_mailbox", "at 30 keys 1\nat 40 hangup", 0, {"0|300|300|||AB-Abfrage|||"}},
      {"greeting menu", "greeting_short", "at 25 keys 2\nat 30 hangup", 0, {"0|200|200|||AB-Abfrage|||"}},
  };
  for (const Case& c : cases) {
    const Call call = RunCall(c.scenario, {}, c.line);
    const int gone = call.Find("caller hangs up");
    ASSERT_GE(gone, 0) << c.where << "\n" << call.Dump();
    // Transcript lines begin with a 13-character time stamp ("HH:MM:SS.mmm "), and the text after
    // it on the last line must be "end".
    ASSERT_EQ(call.transcript.back().substr(13), "end") << c.where;
    // An allowed time of 0 means that "end" carries the same millisecond stamp as the hang-up.
    EXPECT_LE(call.TimeOf(static_cast<int>(call.transcript.size()) - 1) - call.TimeOf(gone), c.endsWithinMs)
        << c.where << "\n" << call.Dump();
    // No case reaches a recording before the hang-up.
    EXPECT_EQ(call.Find("record start"), -1) << c.where;
    EXPECT_EQ(call.Logfile(), c.rows) << c.where;
  }
}

}  // namespace
