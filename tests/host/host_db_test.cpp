// The host's database: ODBC on the embedded SQLite file with our schema.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "host_db.h"
#include "host_rows.h"
#include "host_setup.h"
#include "host_testkit.h"
#include "log.h"

namespace {

// Uses the default setup in the Europe/Berlin zone, so NOW() and the date forms below are read as
// that zone's local time.
HostCallSetup BerlinSetup() {
  HostCallSetup setup = HostTestContext::DefaultSetup();
  setup.timeZone = "Europe/Berlin";
  return setup;
}

// The first column of the first row of a query through the context, or "NULL".
std::string One(DialogContext* ctx, const char* sql, const char* column) {
  // A failed query gives a negative handle and the text "FAILED"; a query that yields no row gives
  // "NO ROW".
  int h = ctx->ODBCQuery(ctx, sql);
  if (h < 0) return "FAILED";
  std::string v = "NO ROW";
  if (ctx->ODBCFetch(h)) {
    const char* text = ctx->ODBCGetField(h, column);
    v = text ? text : "NULL";
  }
  // The handle is closed on every path after a successful query, so the checks of
  // HostDbOpenHandles see nothing left open from here.
  ctx->ODBCClose(h);
  return v;
}

TEST(HostDb, SchemaHasEveryTableAndColumnAndRunsTwice) {
  HostTestContext host;
  ASSERT_TRUE(host.ok());
  // Applying the schema to a database that already has it still reports 1.
  EXPECT_EQ(HostDbApplySchema(host.db()), 1);  // again on a database that has it
  const std::vector<std::pair<const char*, const char*>> tables = {
      {"config", "[desc], label, value"},
      {"config_local", "userid, contactid, label, value"},
      {"prompts", "label, text"},
      {"soundslike", "token, trans, rank"},
      {"account", "userid, account, dbusername, dbpassword, allow_ext, allow_mobile, allow_special, allow_abroad"},
      {"answer", "phone_int, pin, email, greeting, pin_always, deny_msg"},
      {"ringport", "phone_remote, phone_last, exec_callback, allow_callback, allow_ext, allow_mobile, allow_special, allow_abroad"},
      {"logfile", "userid, sortid, datetime, phone_remote, phone_local, called, calledid, result, record, played, rec_ext"},
      {"contact", "userid, contactid, parentid, gender, title1, title2, firstname1, firstname2, lastname1, lastname2, "
                  "department, phone_int, phone_ext, phone_fax, email, away, visible, used, deny_msg"},
      {"ad_attributes", "[key], attrib"},
      {"txpage", "userid, sortid, datetime, client, account, clip, tsid, phone_remote, record, status"},
      {"pagejobs", "guid, status, options, size, numpages, filename, source, clip, sourcename, target, targetname, "
                   "auth_type, userid, account, email, clientip, clientid, useragent, tsid, created, repeat_count, "
                   "repeat_max, repeat_timeout, changed, nexttry, nexttry_at, lease_until, worker, cancelled"},
  };
  for (const auto& [table, columns] : tables) {
    // Selecting the listed columns by name fails if any one of them is missing.
    std::string sql = std::string("SELECT ") + columns + " FROM " + table;
    int h = HostDbQuery(host.db(), sql.c_str());
    EXPECT_GT(h, 0) << table;
    HostDbCloseHandle(h);
    // Nothing beyond the listed columns: inserts by position rely on the count.
    std::string count = std::string("SELECT count(*) AS n FROM pragma_table_info('") + table + "')";
    // Columns are counted as commas plus one: "label, text" has one comma, so 2.
    int expected = 1 + int(std::count(columns, columns + std::strlen(columns), ','));
    EXPECT_EQ(host.Rows(count), std::vector<std::string>{std::to_string(expected)}) << table;
  }
  // The schema seeds nextCleanup with 0 and fills the prompts with their texts.
  EXPECT_EQ(host.Rows("SELECT value FROM config WHERE label='nextCleanup'"), std::vector<std::string>{"0"});
  EXPECT_EQ(One(host.ctx(), "SELECT * FROM prompts WHERE label = 'p_bye'", "text"), "Auf Wiederhoeren.");
}

// A database made by an earlier version: its queue table lacks columns (the
// lease's, the cancel's, the next try's in epoch seconds), which the schema
// adds; its rows stay, without a lease.
TEST(HostDb, TheSchemaAddsTheColumnsAnEarlierVersionLacks) {
  HostTestContext host;
  ASSERT_TRUE(host.ok());
  // Replaces the queue table with a five-column one holding a single row, as a database from an
  // earlier version had it.
  for (const char* sql :
       {"DROP TABLE pagejobs",
        "CREATE TABLE pagejobs (guid TEXT NOT NULL PRIMARY KEY, status INTEGER DEFAULT 0, repeat_count INTEGER "
        "DEFAULT 0, changed TEXT, nexttry TEXT)",
        "INSERT INTO pagejobs (guid, status, changed) VALUES ('{OLD}', 106, '2026-01-05 11:00:00')"})
    ASSERT_TRUE(HostDbExec(host.db(), sql)) << sql;
  EXPECT_EQ(HostDbApplySchema(host.db()), 1);
  // The row keeps its guid and status, while each column the schema added is NULL.
  EXPECT_EQ(host.Rows("SELECT guid, status, ifnull(lease_until, 'NULL'), ifnull(worker, 'NULL'), "
                      "ifnull(cancelled, 'NULL'), ifnull(nexttry_at, 'NULL') FROM pagejobs"),
            std::vector<std::string>{"{OLD}|106|NULL|NULL|NULL|NULL"});
  EXPECT_EQ(HostDbApplySchema(host.db()), 1);  // and again, with every column there
  // Every column of the schema, once.
  EXPECT_EQ(host.Rows("SELECT count(*) FROM pragma_table_info('pagejobs')"), std::vector<std::string>{"29"});
}

TEST(HostDb, PositionalInsertsOfThePlugins) {
  HostTestContext host;
  ASSERT_TRUE(host.ok());
  DialogContext* ctx = host.ctx();
  // These are positional inserts: six values for answer's six columns and eight for ringport's, so
  // a different column count would make them fail.
  EXPECT_EQ(ctx->ODBCExec(ctx, "INSERT INTO answer VALUES('200', '', '', '', '', '')"), 1);
  EXPECT_EQ(ctx->ODBCExec(ctx, "INSERT INTO ringport VALUES('0301','','1','yes','yes','','','')"), 1);
  EXPECT_EQ(ctx->ODBCExec(ctx, "INSERT INTO logfile VALUES('0', 'e9a1b2c3', '05.01.2026 12:00:00', '0301', "
                               "'200', 'Anna', 'c1', 'Nachricht', 'rec1', '', 'pcm')"), 1);
  // Bracketed names and table-qualified columns are accepted as they stand.
  EXPECT_EQ(ctx->ODBCExec(ctx, "INSERT INTO config ([desc], [label], [value]) VALUES ('','x','1')"), 1);
  EXPECT_EQ(ctx->ODBCExec(ctx, "UPDATE config SET [value]='2' WHERE config.label = 'x'"), 1);
  EXPECT_EQ(One(ctx, "SELECT * FROM config WHERE config.label = 'x'", "value"), "2");
}

TEST(HostDb, NestedQueriesAndUpdatesWhileWalkingAResult) {
  HostTestContext host;
  ASSERT_TRUE(host.ok());
  DialogContext* ctx = host.ctx();
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(host.Exec("INSERT INTO logfile (sortid, record, rec_ext) VALUES ('s" + std::to_string(i) +
                        "', 'r" + std::to_string(i) + "', 'wav')"), 1);
  // The outer result stays open while inner queries and updates run on the same context.
  int outer = ctx->ODBCQuery(ctx, "SELECT * FROM logfile WHERE rec_ext='wav' ORDER BY sortid");
  ASSERT_GT(outer, 0);
  int rows = 0;
  while (ctx->ODBCFetch(outer)) {
    std::string record = ctx->ODBCGetField(outer, "record");
    int inner = ctx->ODBCQuery(ctx, ("SELECT count(*) AS n FROM logfile WHERE record='" + record + "'").c_str());
    ASSERT_GT(inner, 0);
    // Each open query gets its own handle.
    ASSERT_NE(inner, outer);
    ASSERT_EQ(ctx->ODBCFetch(inner), 1);
    EXPECT_EQ(ctx->ODBCGetInt(inner, "n"), 1);
    ctx->ODBCClose(inner);
    // This changes rec_ext of the row being walked; the loop must still visit each of the five
    // rows once.
    EXPECT_EQ(ctx->ODBCExec(ctx, ("UPDATE logfile SET rec_ext = 'del' WHERE record = '" + record + "'").c_str()), 1);
    ++rows;
  }
  EXPECT_EQ(rows, 5);
  EXPECT_EQ(ctx->ODBCFetch(outer), 0);  // stays at the end
  EXPECT_EQ(ctx->ODBCClose(outer), 1);
  EXPECT_EQ(host.Rows("SELECT count(*) FROM logfile WHERE rec_ext='del'"), std::vector<std::string>{"5"});
  // Every handle opened in this test has been closed.
  EXPECT_EQ(HostDbOpenHandles(), 0);
}

TEST(HostDb, NullsUnknownColumnsAndCase) {
  HostTestContext host;
  ASSERT_TRUE(host.ok());
  DialogContext* ctx = host.ctx();
  // pin is NULL, and deny_msg holds digits followed by a letter.
  ASSERT_EQ(host.Exec("INSERT INTO answer VALUES('200', NULL, 'a@b.de', '', 'yes', '17x')"), 1);
  int h = ctx->ODBCQuery(ctx, "SELECT * FROM answer WHERE phone_int = '200'");
  ASSERT_GT(h, 0);
  // No row is current until the first fetch.
  EXPECT_EQ(ctx->ODBCGetField(h, "phone_int"), nullptr);  // before the first fetch
  ASSERT_EQ(ctx->ODBCFetch(h), 1);
  // Column names match in any case. GetInt takes the leading digits, so "17x" gives 17 and text
  // without digits gives 0. An unknown or empty name behaves like NULL.
  struct Case {
    const char* column;
    const char* text;  // nullptr = NULL
    int number;
  } cases[] = {
      {"phone_int", "200", 200}, {"PHONE_INT", "200", 200}, {"Phone_Int", "200", 200},
      {"pin", nullptr, 0},       {"email", "a@b.de", 0},    {"greeting", "", 0},
      {"deny_msg", "17x", 17},   {"no_such", nullptr, 0},   {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    const char* text = ctx->ODBCGetField(h, c.column);
    const char* same = ctx->ODBCGetString(h, c.column);
    if (c.text) {
      ASSERT_NE(text, nullptr) << c.column;
      EXPECT_STREQ(text, c.text) << c.column;
      EXPECT_STREQ(same, c.text) << c.column;
    } else {
      EXPECT_EQ(text, nullptr) << c.column;
      EXPECT_EQ(same, nullptr) << c.column;
    }
    EXPECT_EQ(ctx->ODBCGetInt(h, c.column), c.number) << c.column;
    if (!c.text) {
      // GetTime is checked only where the field is NULL or absent, and there it gives 0.
      EXPECT_EQ(ctx->ODBCGetTime(h, c.column), 0u) << c.column;
    }
  }
  EXPECT_EQ(ctx->ODBCGetField(h, nullptr), nullptr);
  // The single row is used up, so the next fetch gives 0 and fields read as null.
  EXPECT_EQ(ctx->ODBCFetch(h), 0);
  EXPECT_EQ(ctx->ODBCGetField(h, "phone_int"), nullptr);  // past the end
  EXPECT_EQ(ctx->ODBCClose(h), 1);
  // A second close of the same handle gives 0, and a closed handle then fetches nothing.
  EXPECT_EQ(ctx->ODBCClose(h), 0);
  EXPECT_EQ(ctx->ODBCFetch(h), 0);
  EXPECT_EQ(ctx->ODBCGetField(h, "phone_int"), nullptr);
}

TEST(HostDb, TextStaysValidWhileOtherStatementsRun) {
  HostTestContext host;
  ASSERT_TRUE(host.ok());
  DialogContext* ctx = host.ctx();
  int h = ctx->ODBCQuery(ctx, "SELECT * FROM prompts WHERE label = 'p_hello'");
  ASSERT_EQ(ctx->ODBCFetch(h), 1);
  // The pointer must keep the text as fetched while twenty other queries run and the row itself is
  // updated.
  const char* text = ctx->ODBCGetField(h, "text");
  ASSERT_NE(text, nullptr);
  for (int i = 0; i < 20; ++i) {
    int other = ctx->ODBCQuery(ctx, "SELECT * FROM prompts");
    while (ctx->ODBCFetch(other)) {
    }
    ctx->ODBCClose(other);
  }
  ctx->ODBCExec(ctx, "UPDATE prompts SET text='changed' WHERE label = 'p_hello'");
  // The pointer still holds the fetched text, not the updated 'changed'.
  EXPECT_STREQ(text, "Guten Tag.");
  ctx->ODBCClose(h);
}

TEST(HostDb, FailuresGiveTheAgreedResults) {
  HostTestContext host;
  ASSERT_TRUE(host.ok());
  DialogContext* ctx = host.ctx();
  // On failure a query gives -1 and a statement gives 0, and a null SQL text fails the same way.
  EXPECT_EQ(ctx->ODBCQuery(ctx, "SELECT * FROM no_such_table"), -1);
  EXPECT_EQ(ctx->ODBCQuery(ctx, "SELEKT"), -1);
  EXPECT_EQ(ctx->ODBCExec(ctx, "UPDATE no_such_table SET a=1"), 0);
  EXPECT_EQ(ctx->ODBCExec(ctx, "UPDATE answer SET pin='1' WHERE phone_int='none'"), 1);  // no row is no error
  EXPECT_EQ(ctx->ODBCQuery(ctx, nullptr), -1);
  EXPECT_EQ(ctx->ODBCExec(ctx, nullptr), 0);
  // None of the failed queries left a handle open.
  EXPECT_EQ(HostDbOpenHandles(), 0);
  // A context without a database answers as a host whose database is down.
  HostCallSetup setup = HostTestContext::DefaultSetup();
  // This dialog is made with no database, and its ODBC functions return the failure values.
  HostDialog* lone = HostDialogCreate(setup, nullptr);
  DialogContext* loneCtx = HostDialogContext(lone);
  EXPECT_EQ(loneCtx->ODBCQuery(loneCtx, "SELECT 1"), -1);
  EXPECT_EQ(loneCtx->ODBCExec(loneCtx, "SELECT 1"), 0);
  HostDialogDestroy(lone);
  // An unreachable database, and a path that would smuggle in options.
  EXPECT_EQ(HostDbOpen(HostDbSqliteConnection("/nonexistent-folder/x/kova.db")), nullptr);
  EXPECT_EQ(HostDbSqliteConnection(host.folder() + "/a.db;LoadExt=/tmp/evil.so"), "");
  // An empty connection string, such as the one returned just above, opens no database.
  EXPECT_EQ(HostDbOpen(""), nullptr);
}

TEST(HostDb, RowCountsOfStatements) {
  HostTestContext host;
  ASSERT_TRUE(host.ok());
  DialogContext* ctx = host.ctx();
  // Inserts two rows for the counts below.
  ASSERT_EQ(host.Exec("INSERT INTO answer (phone_int, pin) VALUES ('10', ''), ('11', '')"), 1);
  // Through the library and through the host's exported table, as a
  // plug-in reaches it.
  for (bool plugin : {false, true}) {
    // Runs the same statements through HostDbExecRows on the database and through HostODBCExecRows
    // on the context; both paths must give the same counts.
    auto rows = [&](const char* sql) {
      return plugin ? HostODBCExecRows(ctx, sql) : HostDbExecRows(host.db(), sql);
    };
    // Each result is the number of rows the statement changed: 0 when none match, 2 when both rows
    // match, and -1 for a failing or null statement.
    EXPECT_EQ(rows("UPDATE answer SET pin='' WHERE phone_int='none'"), 0) << plugin;
    EXPECT_EQ(rows("UPDATE answer SET pin='' WHERE phone_int='10'"), 1) << plugin;
    EXPECT_EQ(rows("UPDATE answer SET email='x' WHERE phone_int IN ('10','11')"), 2) << plugin;
    EXPECT_EQ(rows("DELETE FROM answer WHERE phone_int='none'"), 0) << plugin;
    EXPECT_EQ(rows("UPDATE no_such_table SET a=1"), -1) << plugin;
    EXPECT_EQ(rows(nullptr), -1) << plugin;
  }
  EXPECT_EQ(HostDbExecRows(host.db(), "INSERT INTO answer (phone_int, pin) VALUES ('12', '')"), 1);
  // The loop only updated rows, so the two first rows plus the one just inserted make 3.
  EXPECT_EQ(HostDbExecRows(host.db(), "DELETE FROM answer"), 3);
  // ODBCExec keeps its answer: 1 for a statement that ran, whatever it changed.
  EXPECT_EQ(ctx->ODBCExec(ctx, "UPDATE answer SET pin='1' WHERE phone_int='none'"), 1);
  HostDialog* lone = HostDialogCreate(HostTestContext::DefaultSetup(), nullptr);
  // Without a database the row count is -1.
  EXPECT_EQ(HostODBCExecRows(HostDialogContext(lone), "UPDATE answer SET pin=''"), -1);
  HostDialogDestroy(lone);
}

TEST(HostDb, MailboxPinIsUniqueUnlessEmpty) {
  HostTestContext host;
  ASSERT_TRUE(host.ok());
  DialogContext* ctx = host.ctx();
  // Two mailboxes with the same empty pin are allowed.
  EXPECT_EQ(ctx->ODBCExec(ctx, "INSERT INTO answer VALUES('200', '', '', '', '', '')"), 1);
  EXPECT_EQ(ctx->ODBCExec(ctx, "INSERT INTO answer VALUES('201', '', '', '', '', '')"), 1);
  EXPECT_EQ(ctx->ODBCExec(ctx, "UPDATE answer SET pin='12345' WHERE phone_int='200'"), 1);
  // 12345 is already taken by mailbox 200, so this update fails with 0; a different pin passes.
  EXPECT_EQ(ctx->ODBCExec(ctx, "UPDATE answer SET pin='12345' WHERE phone_int='201'"), 0);
  EXPECT_EQ(ctx->ODBCExec(ctx, "UPDATE answer SET pin='54321' WHERE phone_int='201'"), 1);
}

TEST(HostDb, Latin1BytesPassUnchanged) {
  HostTestContext host;
  ASSERT_TRUE(host.ok());
  DialogContext* ctx = host.ctx();
  // Bytes above 127 pass into the SQL text and back unchanged, and the hex of the stored column
  // shows that no conversion took place.
  const char text[] = "M\xE4rz \xDC" "ber Stra\xDF" "e";
  ASSERT_EQ(ctx->ODBCExec(ctx, (std::string("INSERT INTO prompts VALUES('x','") + text + "')").c_str()), 1);
  EXPECT_EQ(One(ctx, "SELECT * FROM prompts WHERE label='x'", "text"), text);
  EXPECT_EQ(host.Rows("SELECT hex(text) FROM prompts WHERE label='x'"),
            std::vector<std::string>{"4DE4727A20DC6265722053747261DF65"});
}

TEST(HostDb, NowFollowsTheDialogClock) {
  HostTestContext host(BerlinSetup());  // 2026-01-05 12:00:00 UTC = 13:00 in Berlin
  ASSERT_TRUE(host.ok());
  DialogContext* ctx = host.ctx();
  EXPECT_EQ(One(ctx, "SELECT NOW() AS t", "t"), "2026-01-05 13:00:00");
  // Advances the dialog clock by 61.5 s; NOW() shows whole seconds, so the time reads one minute
  // and one second later.
  ClockSleep(61500);
  EXPECT_EQ(One(ctx, "SELECT NOW() AS t", "t"), "2026-01-05 13:01:01");
  // 180 days on the dialog clock cross into summer time, so the offset from UTC grows by an hour
  // and the same clock time reads 14:01:01 instead of 13:01:01.
  for (int day = 0; day < 180; ++day) ClockSleep(86400u * 1000);  // summer time
  EXPECT_EQ(One(ctx, "SELECT NOW() AS t", "t"), "2026-07-04 14:01:01");
  // Another thread is bound to no dialog and reads the real clock.
  // (Its year is that of the real clock before or after the query: the year
  // may turn in between.)
  auto year = [] {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char text[8];
    strftime(text, sizeof text, "%Y", &local);
    return std::string(text);
  };
  const std::string before = year();
  std::string other;
  // This thread queries with the same context, but NOW() there reads the real clock.
  std::thread([&] { other = One(ctx, "SELECT NOW() AS t", "t"); }).join();
  const std::string after = year();
  EXPECT_TRUE(other.substr(0, 4) == before || other.substr(0, 4) == after) << other;
}

TEST(HostDb, GetTimeReadsTheDateForms) {
  HostTestContext host(BerlinSetup());
  ASSERT_TRUE(host.ok());
  DialogContext* ctx = host.ctx();
  // The expected values are epoch seconds for Berlin local time. The dotted day.month.year form
  // equals the dashed one, a date alone is local midnight, missing seconds count as :00, and plain
  // digits are taken as epoch seconds already. Empty text, a word, an out-of-range month or hour,
  // and a negative number give 0.
  struct Case {
    const char* text;
    uint32_t expected;
  } cases[] = {
      {"2026-01-05 13:00:00", 1767614400},  // Berlin winter time
      {"2026-07-04 14:01:01", 1783166461},  // Berlin summer time
      {"05.01.2026 13:00:00", 1767614400},
      {"2026-01-05", 1767567600},
      {"2026-01-05 13:00", 1767614400},
      {"1767614400", 1767614400},
      {"", 0},
      {"soon", 0},
      {"2026-13-01 00:00:00", 0},
      {"2026-01-05 25:00:00", 0},
      {"-5", 0},
  };
  for (const Case& c : cases) {
    // Empties the table so the fetch below finds only this case's row.
    host.Exec("DELETE FROM pagejobs");
    ASSERT_EQ(host.Exec(std::string("INSERT INTO pagejobs (guid, changed) VALUES ('g','") + c.text + "')"), 1);
    int h = ctx->ODBCQuery(ctx, "SELECT * FROM pagejobs");
    ASSERT_EQ(ctx->ODBCFetch(h), 1);
    EXPECT_EQ(ctx->ODBCGetTime(h, "changed"), c.expected) << c.text;
    // The column name matches in any case here too.
    EXPECT_EQ(ctx->ODBCGetTime(h, "CHANGED"), c.expected) << c.text;
    ctx->ODBCClose(h);
  }
}

TEST(HostDb, NextTryWrittenTheGermanWayComparesWithNow) {
  HostTestContext host(BerlinSetup());  // NOW() = 2026-01-05 13:00:00
  ASSERT_TRUE(host.ok());
  DialogContext* ctx = host.ctx();
  // The second %s takes either a quoted text or NULL, so the unset case stores a real NULL.
  const char* insert =
      "INSERT INTO pagejobs ([guid],[status],[nexttry],[repeat_count]) VALUES ('%s', 0, %s, 0)";
  struct Case {
    const char* guid;
    const char* nexttry;
    bool due;
  } cases[] = {
      {"past", "'05.01.2026 12:59:59'", true},   {"future", "'05.01.2026 13:00:01'", false},
      {"2030", "'01.01.2030 00:00:00'", false},  {"2025", "'31.12.2025 23:00:00'", true},
      {"unset", "NULL", true},
  };
  for (const Case& c : cases) {
    char sql[256];
    snprintf(sql, sizeof sql, insert, c.guid, c.nexttry);
    // The day.month.year text is stored in year-month-day form, as the check after the update
    // below shows, so comparing the text with NOW() orders the rows by time.
    ASSERT_EQ(ctx->ODBCExec(ctx, sql), 1) << c.guid;
  }
  // Gives the NULL row a time after NOW(), so that row is no longer due.
  ASSERT_EQ(ctx->ODBCExec(ctx, "UPDATE pagejobs SET [nexttry]='06.01.2026 08:00:00' WHERE [guid]='unset'"), 1);
  EXPECT_EQ(host.Rows("SELECT nexttry FROM pagejobs WHERE guid='unset'"),
            std::vector<std::string>{"2026-01-06 08:00:00"});
  // Every row has status 0 and repeat_count 0, so only nexttry decides. The row one second before
  // NOW() and the one from the year before are due; the one a second after NOW(), the one years
  // ahead and the updated one are not.
  std::vector<std::string> due = host.Rows(
      "SELECT guid FROM pagejobs WHERE [repeat_count]<268435456 AND ([nexttry] IS NULL OR [nexttry]<NOW()) "
      "AND ([status]<100 OR [status]>=200) ORDER BY guid");
  EXPECT_EQ(due, (std::vector<std::string>{"2025", "past"}));
}

TEST(HostDb, TwoConnectionsOnOneFileWriteAtOnce) {
  HostTestContext host;
  ASSERT_TRUE(host.ok());
  // A second opener of the same file, as a second process would be.
  HostDb* second = HostDbOpen(HostDbSqliteConnection(host.folder() + "/kova.db"));
  ASSERT_NE(second, nullptr);
  auto writer = [](HostDb* db, const char* prefix) {
    for (int i = 0; i < 40; ++i) {
      std::string sql = std::string("INSERT INTO logfile (sortid) VALUES ('") + prefix + std::to_string(i) + "')";
      EXPECT_EQ(HostDbExec(db, sql.c_str()), 1);
    }
  };
  // Threads a and c share one connection and b uses the second; all 3 × 40 inserts must land,
  // giving 120 rows.
  std::thread a(writer, host.db(), "a"), b(writer, second, "b"), c(writer, host.db(), "c");
  a.join(), b.join(), c.join();
  EXPECT_EQ(host.Rows("SELECT count(*) FROM logfile"), std::vector<std::string>{"120"});
  // The file is in WAL journal mode.
  EXPECT_EQ(host.Rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  HostDbClose(second);
}

}  // namespace

// The embedded database holds passwords, PINs and the call log: under the
// usual umask it is the product's group's alone, and so are its -wal and
// -shm files while it is open, also after the file was removed and made
// anew.
TEST(HostDb, TheDatabaseAndItsSideFilesAreTheGroupsAlone) {
  // Sets the usual 022 umask for this test; the old umask is restored at the end.
  const mode_t before = umask(022);
  ASSERT_FALSE(HostSetupProductFolder().empty());
  char product[260];
  ASSERT_TRUE(CommonAppDataDir(product, sizeof product));
  const std::string file = std::string(product) + "kova.db";
  auto modes = [&] {
    std::vector<std::string> found;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      const std::string path = file + suffix;
      char text[64];
      // Keeps only the permission bits; a missing file reads as 0000, which does not match the
      // expected modes.
      snprintf(text, sizeof text, "kova.db%s %04o", suffix,
               stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u);
      found.push_back(text);
    }
    return found;
  };
  const std::vector<std::string> expected = {"kova.db 0660", "kova.db-wal 0660", "kova.db-shm 0660"};
  // Removes the file first so that the setup creates it anew.
  unlink(file.c_str());
  HostDb* db = HostSetupDatabase();
  ASSERT_NE(db, nullptr);
  // A statement runs before the modes are read, and the database and both side files are expected
  // at 0660.
  EXPECT_TRUE(HostDbExec(db, "UPDATE config SET [value] = 'x' WHERE label = 'nothing'"));
  EXPECT_EQ(modes(), expected);
  // Removed while open: the next statement connects to a new file.
  unlink(file.c_str());
  unlink((file + "-wal").c_str());
  unlink((file + "-shm").c_str());
  // The result of this first statement after the removal is not checked, but the insert after it
  // must succeed on the new file.
  HostDbExec(db, "CREATE TABLE IF NOT EXISTS again (x INTEGER)");
  EXPECT_TRUE(HostDbExec(db, "INSERT INTO again VALUES (1)"));
  // The remade file and its side files get the same 0660 modes.
  EXPECT_EQ(modes(), expected);
  HostDbClose(db);
  umask(before);
}
