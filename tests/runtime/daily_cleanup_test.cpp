// Daily clean-up: the once-a-day gate, the cut-off of each kind, the rows
// marked for deletion, and the files in temporary spool folders.
#include "daily_cleanup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "clock.h"
#include "profile.h"
#include "scratch_dir.h"
#include "sqlite_host_fixture.h"

namespace fs = std::filesystem;

namespace {

// Fixture: a SQLite host with the runtime tables, plus a scratch folder holding the three spool
// folders the profile points at and an "elsewhere" folder that no profile key names.
class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::CreateRuntimeTables(host);
    root = testkit::ScratchDir("cleanup");
    // "elsewhere" is named by no setting, so a file that disappears from it was reached outside
    // the configured spool folders.
    for (const char* d : {"faxin", "voice", "faxout", "elsewhere"}) fs::create_directories(root / d);
    // Each folder value ends in "/". The three keys give the fax-in, voice and fax-out folders,
    // one for each kind the clean-up expires.
    Profile("spool", "fax.in", (root / "faxin").string() + "/");
    Profile("tts", "pcm_record", (root / "voice").string() + "/");
    Profile("spool", "fax.out", (root / "faxout").string() + "/");
  }
  // The profile keys the clean-up reads.
  void Profile(const std::string& section, const std::string& key, const std::string& value) {
    ProfileSetString(section.c_str(), key.c_str(), value.c_str());
  }
  void Config(const char* label, const std::string& value) {
    // Adds a global config row with an empty first column. Label and value go in as written,
    // without doubled quotes, so callers pass only plain labels and digits.
    host.Sql("INSERT INTO config VALUES ('', '" + std::string(label) + "', '" + value + "')");
  }
  void Touch(const char* folder, const std::string& name) { std::ofstream(root / folder / name) << "x"; }
  bool Exists(const char* folder, const std::string& name) { return fs::exists(root / folder / name); }
  // Encodes a time as the logfile sort key: the bitwise complement of its low 32 bits as eight
  // lower-case hex digits. A later time therefore gives a smaller key; for example t = 1 gives ~1
  // = 0xfffffffe, "fffffffe".
  static std::string Sortid(int64_t t) {
    char buf[16];
    snprintf(buf, sizeof buf, "%08x", ~static_cast<uint32_t>(t));
    return buf;
  }
  // Adds a logfile row. rec_ext is either the kind the clean-up reads ("pdf", "wav", ...) or a
  // marker such as "todel". The record goes through Q because some cases use names with
  // apostrophes.
  void LogRow(const std::string& sortid, const std::string& record, const std::string& ext) {
    host.Sql("INSERT INTO logfile (sortid, record, rec_ext) VALUES ('" + sortid + "', '" + Q(record) +
             "', '" + ext + "')");
  }
  // Reads back a row's rec_ext by record name. A row that has vanished yields "?", which fails
  // every comparison.
  std::string Ext(const std::string& record) {
    return host.Value("SELECT rec_ext FROM logfile WHERE record = '" + Q(record) + "'").value_or("?");
  }
  // Doubles each single quote so the text can sit inside a SQL string literal; "it's" becomes
  // "it''s".
  static std::string Q(const std::string& v) {
    std::string out;
    for (char c : v) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out;
  }
  // Runs the clean-up while the second of now stays the same, so rows placed
  // exactly at the cut-off stay exactly there. Returns the log it wrote.
  std::string RunWithin(int64_t* now, const std::function<void(int64_t)>& setup) {
    // The tables are emptied on every attempt, so a retry starts from the same rows instead of
    // adding to the last try's.
    for (int attempt = 0; attempt < 5; ++attempt) {
      host.Sql("DELETE FROM config; DELETE FROM logfile; DELETE FROM txpage;");
      while (ClockNowMs() % 1000 > 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      *now = ClockNowSeconds();
      // setup receives the same second the clean-up will read. The wait above starts each attempt
      // within the first 200 ms of a second, leaving most of that second for the run.
      setup(*now);
      testing::internal::CaptureStderr();
      DatabaseCleanup(host.ctx());
      std::string log = testing::internal::GetCapturedStderr();
      // Only a run that ends in the second it began is accepted. Otherwise a row placed exactly at
      // the cut-off could have crossed it, so the attempt repeats, up to five times.
      if (ClockNowSeconds() == *now) return log;
    }
    ADD_FAILURE() << "the second changed during every run; too slow to test the cut-off";
    return "";
  }
  fixture::SqliteHost host;
  fs::path root;
};

TEST_F(CleanupTest, CutOffOfEachKind) {
  int64_t now = 0;
  std::string log = RunWithin(&now, [&](int64_t t) {
    // A next-clean-up day of "0" lets this run start at once.
    Config("nextCleanup", "0");
    Config("delInFaxDays", "3");
    Config("delInMsgDays", "1");
    Config("delOutFaxDays", "2");
    // The cut-off is strict. With now = T, fax_at_cutoff has time T − 259200 and is kept, while
    // fax_older at T − 259201 is marked "del".
    LogRow(Sortid(t - 3 * 86400), "fax_at_cutoff", "pdf");
    LogRow(Sortid(t - 3 * 86400 - 1), "fax_older", "pdf");
    // A row with an empty sort key carries no time, and it is expected to stay.
    LogRow("", "fax_no_sortid", "pdf");
    LogRow(Sortid(t - 86400 - 1), "msg_wav", "wav");
    // Every message kind (wav, mp3, pcm) uses the 1-day age. Each of these rows is one second past
    // 86400 and goes, while msg_new, exactly at the cut-off, stays.
    LogRow(Sortid(t - 86400 - 1), "msg_mp3", "mp3");
    LogRow(Sortid(t - 86400 - 1), "msg_pcm", "pcm");
    LogRow(Sortid(t - 86400), "msg_new", "mp3");
    // Outgoing-fax rows live in txpage. out_old is one second past the 2-day cut-off; out_new is
    // five seconds inside it.
    host.Sql("INSERT INTO txpage (sortid, record) VALUES ('" + Sortid(t - 2 * 86400 - 1) + "', 'out_old');"
             "INSERT INTO txpage (sortid, record) VALUES ('" + Sortid(t - 2 * 86400 + 5) + "', 'out_new');");
    // Each fax has four files (.pdf, .tif, .sff, .png). All four go with a deleted row and none
    // with a kept one.
    for (const char* e : {".pdf", ".tif", ".sff", ".png"}) {
      Touch("faxin", std::string("fax_at_cutoff") + e);
      Touch("faxin", std::string("fax_older") + e);
      Touch("faxout", std::string("out_old") + e);
      Touch("faxout", std::string("out_new") + e);
    }
    Touch("voice", "msg_wav.wav");
    Touch("voice", "msg_mp3.mp3");
    // msg_mp3 also has a .wav beside its .mp3, and both are expected to go, which makes two files
    // for that row.
    Touch("voice", "msg_mp3.wav");
    Touch("voice", "msg_pcm.pcm");
  });
  EXPECT_EQ("pdf", Ext("fax_at_cutoff"));
  EXPECT_EQ("del", Ext("fax_older"));
  EXPECT_EQ("pdf", Ext("fax_no_sortid"));
  EXPECT_EQ("del", Ext("msg_wav"));
  EXPECT_EQ("del", Ext("msg_mp3"));
  EXPECT_EQ("del", Ext("msg_pcm"));
  EXPECT_EQ("mp3", Ext("msg_new"));
  // The expired txpage row is kept with its record column set to "del", so it is found by sort key
  // instead of by name.
  EXPECT_EQ("del", host.Value("SELECT record FROM txpage WHERE sortid = '" + Sortid(now - 2 * 86400 - 1) + "'"));
  EXPECT_EQ("out_new", host.Value("SELECT record FROM txpage WHERE sortid = '" + Sortid(now - 2 * 86400 + 5) + "'"));
  EXPECT_TRUE(Exists("faxin", "fax_at_cutoff.pdf"));
  EXPECT_FALSE(Exists("faxin", "fax_older.png"));
  EXPECT_FALSE(Exists("voice", "msg_mp3.wav"));
  EXPECT_TRUE(Exists("faxout", "out_new.tif"));
  EXPECT_FALSE(Exists("faxout", "out_old.sff"));
  // Rows: fax_older, msg_wav, msg_mp3, msg_pcm, out_old. Files: 4 + 1 + 2 + 1 + 4.
  EXPECT_NE(std::string::npos, log.find("database cleanup: 5 entries updated, 12 files deleted")) << log;
  // nextCleanup now names tomorrow, and a second call today does nothing.
  EXPECT_EQ(std::to_string(now / 86400 + 1), host.Value("SELECT value FROM config WHERE label = 'nextCleanup'"));
  // statements records every SQL text the host ran. Counting before the second call shows that
  // call added only its read of nextCleanup.
  size_t before = host.statements.size();
  testing::internal::CaptureStderr();
  DatabaseCleanup(host.ctx());
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(before + 1, host.statements.size());  // the setting was read, nothing more
}

// A missing, empty or negative nextCleanup never runs. "0" and any day up to today run; tomorrow
// waits. Day numbers are epoch seconds divided by 86400.
TEST_F(CleanupTest, TheDailyGate) {
  struct Case {
    const char* next;  // nullptr: no row
    int64_t offsetDays;
    bool runs;
  } cases[] = {
      {nullptr, 0, false}, {"", 0, false}, {"-5", 0, false},
      {"0", 0, true},      {"today", 0, true}, {"today", -3, true}, {"today", 1, false},
  };
  for (const Case& c : cases) {
    // A case runs again when the day turned during it.
    uint32_t today = 0;
    std::string log;
    for (int attempt = 0; attempt < 3; ++attempt) {
      host.Sql("DELETE FROM config");
      host.statements.clear();
      // For example, 1,700,000,000 s / 86400 = 19675 in integer division.
      today = static_cast<uint32_t>(ClockNowSeconds() / 86400);
      if (c.next) {
        // "today" becomes that day number plus the case's offset; every other text is stored as
        // given.
        std::string v = strcmp(c.next, "today") == 0 ? std::to_string(today + c.offsetDays) : c.next;
        Config("nextCleanup", v);
      }
      testing::internal::CaptureStderr();
      DatabaseCleanup(host.ctx());
      log = testing::internal::GetCapturedStderr();
      // If the day changed during the call, the expected next day would move, so the case reruns,
      // up to three times.
      if (static_cast<uint32_t>(ClockNowSeconds() / 86400) == today) break;
    }
    EXPECT_EQ(c.runs, log.find("database cleanup:") != std::string::npos)
        << (c.next ? c.next : "none") << " " << c.offsetDays;
    if (!c.runs) {
      EXPECT_EQ(1u, host.statements.size());  // only the setting was read
      EXPECT_EQ("", log);
    } else {
      // The first statement is the read; after a run, the second writes tomorrow's day number, for
      // example 19676 when today is 19675.
      EXPECT_EQ("UPDATE config SET [value] = '" + std::to_string(today + 1) +
                    "' WHERE config.label = 'nextCleanup'",
                host.statements[1]);
    }
  }
}

TEST_F(CleanupTest, WithoutAgesOnlyMarkedRowsGoAndTheirExistingFilesAreCounted) {
  Config("nextCleanup", "0");
  Config("delInFaxDays", "0");
  Config("delInMsgDays", "0");
  Config("delOutFaxDays", "0");
  LogRow(Sortid(1000), "very_old_fax", "pdf");
  LogRow(Sortid(ClockNowSeconds()), "marked_voice", "todel");
  Touch("faxin", "very_old_fax.pdf");
  Touch("voice", "marked_voice.wav");
  Touch("voice", "marked_voice.mp3");
  testing::internal::CaptureStderr();
  DatabaseCleanup(host.ctx());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ("pdf", Ext("very_old_fax"));
  EXPECT_EQ("del", Ext("marked_voice"));
  EXPECT_TRUE(Exists("faxin", "very_old_fax.pdf"));
  EXPECT_FALSE(Exists("voice", "marked_voice.wav"));
  EXPECT_NE(std::string::npos, log.find("database cleanup: 1 entries updated, 2 files deleted")) << log;
}

// Records that are a path, "..", empty, or too long for their 128-byte field (logged as "> 127")
// change neither row nor file. Only "it's" is a plain name, giving 1 entry and 1 file.
TEST_F(CleanupTest, RecordsThatAreNoPlainFileNameAndHugeAgesTouchNothing) {
  Config("nextCleanup", "0");
  Config("delInFaxDays", "99999");  // "never": must not wrap around into "everything"
  Config("delInMsgDays", "1");
  LogRow(Sortid(1000), "ancient", "pdf");
  // A record containing a path keeps its row as "wav", and the file it points at stays in
  // "elsewhere".
  LogRow(Sortid(1000), "../elsewhere/victim", "wav");
  // An empty record would name ".wav" in the voice folder; that file stays.
  LogRow(Sortid(1000), "", "wav");
  LogRow(Sortid(1000), "..", "todel");
  LogRow(Sortid(1000), std::string(130, 'r'), "wav");  // does not fit its field
  // An apostrophe still makes a plain name, so this row is marked and its .wav deleted.
  LogRow(Sortid(1000), "it's", "wav");
  Touch("faxin", "ancient.pdf");
  Touch("elsewhere", "victim.wav");
  Touch("voice", ".wav");
  Touch("voice", "it's.wav");
  testing::internal::CaptureStderr();
  DatabaseCleanup(host.ctx());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Exists("faxin", "ancient.pdf"));
  EXPECT_TRUE(Exists("elsewhere", "victim.wav"));
  EXPECT_TRUE(Exists("voice", ".wav"));
  EXPECT_FALSE(Exists("voice", "it's.wav"));
  EXPECT_EQ("wav", Ext("../elsewhere/victim"));
  EXPECT_EQ("del", Ext("it's"));
  EXPECT_NE(std::string::npos, log.find("error: DB field too long (> 127)")) << log;
  EXPECT_NE(std::string::npos, log.find("database cleanup: 1 entries updated, 1 files deleted")) << log;
}

// A kind whose spool folder is not set is left alone: its rows are not
// marked deleted (their files could not go with them and would then never
// expire); the same for each marked row while one of its folders is unset.
TEST_F(CleanupTest, AnEmptyFolderSettingLeavesItsRowsAlone) {
  struct Case {
    const char* section;
    const char* key;
    const char* expect[4];  // fax, msg, out, marked afterwards
  } cases[] = {
      {"spool", "fax.in", {"pdf", "del", "del", "todel"}},
      {"tts", "pcm_record", {"del", "wav", "del", "todel"}},
      {"spool", "fax.out", {"del", "del", "out", "del"}},
  };
  // Each case resets all three folders and then blanks one. A blank fax.in keeps the fax row and
  // the marked row; a blank pcm_record keeps the message and the marked row; a blank fax.out keeps
  // only the outgoing row, and the marked row still goes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Profile("spool", "fax.in", (root / "faxin").string() + "/");
    Profile("tts", "pcm_record", (root / "voice").string() + "/");
    Profile("spool", "fax.out", (root / "faxout").string() + "/");
    Profile(c.section, c.key, "");
    // Rows at t = 1000 are older than any 1-day age, so each kind would expire if its folder were
    // set.
    host.Sql("DELETE FROM config; DELETE FROM logfile; DELETE FROM txpage;");
    Config("nextCleanup", "0");
    Config("delInFaxDays", "1");
    Config("delInMsgDays", "1");
    Config("delOutFaxDays", "1");
    LogRow(Sortid(1000), "fax", "pdf");
    LogRow(Sortid(1000), "msg", "wav");
    LogRow(Sortid(1000), "marked", "todel");
    host.Sql("INSERT INTO txpage (sortid, record) VALUES ('" + Sortid(1000) + "', 'out')");
    testing::internal::CaptureStderr();
    DatabaseCleanup(host.ctx());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.expect[0], Ext("fax"));
    EXPECT_EQ(c.expect[1], Ext("msg"));
    EXPECT_EQ(c.expect[2], host.Value("SELECT record FROM txpage WHERE sortid = '" + Sortid(1000) + "'"));
    EXPECT_EQ(c.expect[3], Ext("marked"));
  }
}

// The failure hits only the SELECT of incoming-fax rows, and messages still expire. old_msg has no
// file, so the count is 1 entry and 0 files.
TEST_F(CleanupTest, AFailedQuerySkipsOnlyItsStep) {
  Config("nextCleanup", "0");
  Config("delInFaxDays", "1");
  Config("delInMsgDays", "1");
  LogRow(Sortid(1000), "old_fax", "pdf");
  LogRow(Sortid(1000), "old_msg", "wav");
  // failingQueries holds exact SQL texts; only a statement equal to one of them fails.
  host.failingQueries = {"SELECT * FROM logfile WHERE rec_ext='pdf'"};
  testing::internal::CaptureStderr();
  DatabaseCleanup(host.ctx());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ("pdf", Ext("old_fax"));
  EXPECT_EQ("del", Ext("old_msg"));
  EXPECT_NE(std::string::npos, log.find("database cleanup: 1 entries updated, 0 files deleted")) << log;
  // No query handle is left open after the skipped step.
  EXPECT_EQ(0, host.openHandles());
}

}  // namespace
