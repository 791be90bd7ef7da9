/*
 * Checks the database record helpers against FakeDb, which answers exact SQL texts with canned
 * rows and records each statement, fetch and open handle. CopyDbField sets the rule for fixed-size
 * fields: a value that does not fit is refused and logged, and the field is left as it was. The
 * yes, number and kind helpers convert column texts. The account, answer and ringport lookups fill
 * records from one row; on a miss the account record is zeroed and the ringport record kept. The
 * logfile list filters and collapses rows, and DbQuery refuses statements over its length limit.
 */
#include "db_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_db.h"

namespace {

// Runs f with stderr captured and returns what was written there, which is where the helpers log
// their errors.
std::string CaptureLog(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// Builds one logfile row as FakeDb returns it. ext may be nullopt for a SQL NULL rec_ext, and
// every row has userid 7 and phone_local 100.
FakeDb::Row LogRow(const char* sortid, const char* record, std::optional<std::string> ext,
                   const char* remote = "0301") {
  return {{"userid", "7"},        {"sortid", sortid},     {"phone_remote", remote},
          {"phone_local", "100"}, {"record", record},     {"rec_ext", ext}};
}
// The exact SELECT LogfileListUnplayed sends for phone_local 100. It asks for rows not played
// (played other than "yes", or NULL) in ascending sortid order. Since the time is the complement
// of sortid, that order is newest first.
const std::string L1 =
    "SELECT * FROM logfile WHERE phone_local='100' AND (played<>'yes' OR played IS NULL) ORDER BY "
    "sortid ASC";

}  // namespace

// CopyDbField(field, size, value) takes the field's byte size, so up to size − 1 characters fit
// beside the terminator. Size 8 takes "1234567" but refuses "12345678", returning 0, leaving the
// field untouched and logging "> 7". NULL copies as empty.
TEST(DbRecords, CopyDbFieldAtItsWidths) {
  struct Case {
    int size;
    const char* value;
    int result;
    const char* field;  // content afterwards ("old" = left as it was)
    bool logged;
  } cases[] = {
      {8, nullptr, 1, "", false},
      {8, "", 1, "", false},
      {8, "1234567", 1, "1234567", false},  // size - 1 characters fit
      {8, "12345678", 0, "old", true},      // one more is refused
      {1, "", 1, "", false},
      {1, "x", 0, "old", true},
  };
  for (const Case& c : cases) {
    // "old" shows whether a refused copy left the field alone.
    char field[16] = "old";
    int r = 0;
    const std::string log = CaptureLog([&] { r = CopyDbField(field, c.size, c.value); });
    EXPECT_EQ(r, c.result);
    EXPECT_STREQ(field, c.field);
    EXPECT_EQ(log.find("error: DB field too long (> " + std::to_string(c.size - 1) + ")") !=
                  std::string::npos,
              c.logged)
        << log;
  }
}

// IsYesText accepts only "yes", in any case. ParseYesNoNumber gives 1 for that and otherwise the
// text's leading number, or 0 if there is none: "2" gives 2, "abc" and "yes!" give 0.
TEST(DbRecords, ColumnHelpers) {
  struct YesCase {
    const char* text;
    int yes, number;
  } yes[] = {{nullptr, 0, 0}, {"", 0, 0}, {"no", 0, 0}, {"NO", 0, 0}, {"yes", 1, 1},
             {"YES", 1, 1},   {"2", 0, 2}, {"abc", 0, 0}, {"1", 0, 1}, {"yes!", 0, 0}};
  for (const YesCase& c : yes) {
    EXPECT_EQ(IsYesText(c.text), c.yes) << (c.text ? c.text : "NULL");
    EXPECT_EQ(ParseYesNoNumber(c.text), c.number) << (c.text ? c.text : "NULL");
  }
  struct KindCase {
    const char* ext;
    int kind;
  } kinds[] = {{"wav", 1}, {"PCM", 1}, {"Mp3", 1}, {"tif", 2}, {"PDF", 2}, {"tiff", 0},
               {"", 0},    {nullptr, 0}, {"del", 0}, {"png", 0}};
  // RecordKind maps wav, pcm and mp3 in any case to 1, tif and pdf to 2, and anything else,
  // "tiff", empty and NULL included, to 0.
  for (const KindCase& c : kinds) EXPECT_EQ(RecordKind(c.ext), c.kind) << (c.ext ? c.ext : "NULL");
}

TEST(DbRecords, AccountLookupByColumn) {
  FakeDb db;
  db.answers["SELECT * FROM account WHERE dbusername = 'bob'"] = {
      {{"userid", "u1"}, {"account", "acc"}, {"dbusername", "bob"}, {"dbpassword", "pw"},
       {"allow_ext", "yes"}, {"allow_mobile", "no"}, {"allow_special", std::nullopt},
       {"allow_abroad", "YES"}}};
  AccountRecord r;
  // Filling with 0x55 first shows that each checked field was written by the lookup, not left
  // over.
  memset(&r, 0x55, sizeof r);
  ASSERT_EQ(AccountLookup(&db.ctx, &r, "dbusername", "bob"), 1);
  EXPECT_STREQ(r.userid, "u1");
  EXPECT_STREQ(r.account, "acc");
  EXPECT_STREQ(r.dbpassword, "pw");
  EXPECT_EQ(r.allow_ext, 1);
  EXPECT_EQ(r.allow_mobile, 0);
  // allow_special is SQL NULL, which reads as 0.
  EXPECT_EQ(r.allow_special, 0);
  EXPECT_EQ(r.allow_abroad, 1);
  // A count of 0 means the lookup closed its query handle.
  EXPECT_EQ(db.open, 0);

  memset(&r, 0x55, sizeof r);
  // With no row, the whole record is zeroed, which is compared byte for byte with a
  // value-initialized record.
  EXPECT_EQ(AccountLookup(&db.ctx, &r, "userid", "nobody"), 0);
  EXPECT_EQ(db.statements.back(), "SELECT * FROM account WHERE userid = 'nobody'");
  const AccountRecord zero{};
  EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);
}

TEST(DbRecords, AccountLookupRefusesInjectedNamesAndColumns) {
  FakeDb db;
  AccountRecord r;
  // The value is quoted: the UNION stays inside the text and matches nobody.
  EXPECT_EQ(AccountLookup(&db.ctx, &r, "dbusername", "x' UNION SELECT * FROM account --"), 0);
  EXPECT_EQ(db.statements.back(),
            "SELECT * FROM account WHERE dbusername = 'x'' UNION SELECT * FROM account --'");
  // A column name outside the list never reaches the database.
  const size_t before = db.statements.size();
  // "dbpassword" and "account" are real columns yet are refused too, so only the lookup columns on
  // the list are accepted.
  for (const char* column : {"dbpassword", "1=1 OR userid", "", "account"})
    EXPECT_EQ(AccountLookup(&db.ctx, &r, column, "x"), 0) << column;
  EXPECT_EQ(db.statements.size(), before);
}

// "SID" goes to the directory instead of SQL. DirGetAttribute is asked for sAMAccountName into a
// 256-byte buffer, and account receives that name. userid receives the SID cut to 63 characters,
// all four allow flags become 1 and dbusername stays empty.
TEST(DbRecords, AccountLookupThroughTheDirectory) {
  FakeDb db;
  // The flag is static so the capture-less lambda, which must convert to a plain function pointer,
  // can read it.
  static bool known;
  db.ctx.DirGetAttribute = [](DialogContext*, const char* sid, const char* attr, char* out,
                              int size) -> int {
    if (!known) return 0;
    EXPECT_STREQ(attr, "sAMAccountName");
    EXPECT_EQ(size, 256);
    strcpy(out, "jdoe");
    return 1;
  };
  AccountRecord r;
  known = true;
  // An 89-character SID, longer than the 63 characters userid keeps.
  const std::string sid = "S-1-5-21-" + std::string(80, '9');
  ASSERT_EQ(AccountLookup(&db.ctx, &r, "SID", sid.c_str()), 1);
  EXPECT_STREQ(r.account, "jdoe");
  EXPECT_EQ(std::string(r.userid), sid.substr(0, 63));
  EXPECT_EQ(r.allow_ext + r.allow_mobile + r.allow_special + r.allow_abroad, 4);
  EXPECT_STREQ(r.dbusername, "");
  EXPECT_TRUE(db.statements.empty());
  known = false;
  // When the directory answers 0, the lookup returns 0 and zeroes the record as on a SQL miss.
  EXPECT_EQ(AccountLookup(&db.ctx, &r, "sid", "S-1"), 0);
  const AccountRecord zero{};
  EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);
}

// pin has 16 bytes, so 16 characters are refused and the field ends up empty, not holding the 0x55
// filler. pin_always "Yes" is 1 through the yes test, and deny_msg "1" is 0.
TEST(DbRecords, AnswerLookupKeepsATooLongFieldEmpty) {
  FakeDb db;
  db.answers["SELECT * FROM answer WHERE phone_int = '100'"] = {
      {{"phone_int", "100"}, {"pin", std::string(16, '1')}, {"email", "a@b"},
       {"greeting", "g"}, {"pin_always", "Yes"}, {"deny_msg", "1"}}};
  AnswerRecord r;
  memset(&r, 0x55, sizeof r);
  ASSERT_EQ(AnswerLookup(&db.ctx, &r, "100"), 1);
  EXPECT_STREQ(r.pin, "");  // 16 characters do not fit 16 bytes
  EXPECT_STREQ(r.email, "a@b");
  EXPECT_EQ(r.pin_always, 1);
  EXPECT_EQ(r.deny_msg, 0);
}

// A miss leaves every field as the caller prepared it. A hit overwrites the fields from the row,
// and a column the row lacks (allow_ext) becomes 0.
TEST(DbRecords, RingportLookupLeavesThePreparedRecordWithoutARow) {
  FakeDb db;
  db.answers["SELECT * FROM ringport WHERE phone_remote = '0301'"] = {
      {{"phone_remote", "0301"}, {"phone_last", "0172"}, {"exec_callback", "2"},
       {"allow_callback", "yes"}}};
  RingportRecord r{};
  strcpy(r.phone_last, "prepared");
  r.exec_callback = 9;
  EXPECT_EQ(RingportLookup(&db.ctx, &r, "0999"), 0);
  EXPECT_STREQ(r.phone_last, "prepared");
  EXPECT_EQ(r.exec_callback, 9);
  ASSERT_EQ(RingportLookup(&db.ctx, &r, "0301"), 1);
  EXPECT_STREQ(r.phone_last, "0172");
  EXPECT_EQ(r.exec_callback, 2);
  EXPECT_EQ(r.allow_callback, 1);
  EXPECT_EQ(r.allow_ext, 0);
}

// After the two phone numbers comes exec_callback as its number, or empty when 0. Then
// allow_callback, allow_ext, allow_mobile, allow_special and allow_abroad follow, each "yes" for
// any non-zero flag (7 included) and empty for 0. The quote in phone_remote is doubled.
TEST(DbRecords, RingportInsertValues) {
  struct Case {
    int exec;
    int flags[5];
    const char* values;
  } cases[] = {
      {0, {0, 1, 0, 0, 0}, "'','','yes','','',''"},
      {1, {1, 1, 1, 1, 1}, "'1','yes','yes','yes','yes','yes'"},
      {2, {0, 0, 0, 0, 7}, "'2','','','','','yes'"},
  };
  for (const Case& c : cases) {
    FakeDb db;
    RingportRecord r{};
    strcpy(r.phone_remote, "0301'x");
    strcpy(r.phone_last, "0172");
    r.exec_callback = c.exec;
    r.allow_callback = c.flags[0];
    r.allow_ext = c.flags[1];
    r.allow_mobile = c.flags[2];
    r.allow_special = c.flags[3];
    r.allow_abroad = c.flags[4];
    EXPECT_EQ(RingportInsert(&db.ctx, &r), 1);
    EXPECT_EQ(db.statements.back(),
              std::string("INSERT INTO ringport VALUES('0301''x','0172',") + c.values + ")");
  }
  FakeDb db;
  RingportRecord r{};
  strcpy(r.phone_remote, "1");
  // The failing text is what an otherwise empty record with phone_remote "1" produces: seven empty
  // values after it. RingportInsert then returns 0.
  db.failing.insert("INSERT INTO ringport VALUES('1','','','','','','','')");
  EXPECT_EQ(RingportInsert(&db.ctx, &r), 0);
}

// With "wav", the list keeps kind-1 and kind-0 rows and drops fax kinds and empty records. It also
// drops a row whose record equals the one just kept: m1, m1 gives one m1, yet m3 returns after m4.
// The result is m1, m3, m4, m3.
TEST(DbRecords, LogfileListFiltersKindsAndRuns) {
  FakeDb db;
  db.answers[L1] = {
      LogRow("a0000001", "m1", "pcm"),
      LogRow("a0000002", "m1", "pcm"),   // same recording for another contact: one entry
      LogRow("a0000003", "f1", "pdf"),   // a fax: skipped for "wav"
      LogRow("a0000004", "m2", "tif"),   // skipped
      LogRow("a0000005", "m3", ""),      // unknown kind: kept
      LogRow("a0000006", "", "wav"),     // no record: skipped
      LogRow("a0000007", "m4", "xyz"),   // other text: kept
      LogRow("a0000008", "m3", "wav"),   // m3 again, but not next to the kept m3
      LogRow("a0000009", "m3", std::nullopt),  // run of the m3 just kept
  };
  LogfileRecord out[10];
  ASSERT_EQ(LogfileListUnplayed(&db.ctx, out, 10, "100", "wav"), 4);
  const char* want[] = {"m1", "m3", "m4", "m3"};
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(out[i].record, want[i]) << i;
  EXPECT_STREQ(out[3].rec_ext, "wav");
  // time is the sortid complemented and read as a signed 32-bit value: "a0000001" gives
  // ~0xa0000001 = 0x5ffffffe.
  EXPECT_EQ(out[0].time, static_cast<int32_t>(~0xa0000001u));
  // This m3 came from the row with an empty rec_ext, copied as empty.
  EXPECT_STREQ(out[1].rec_ext, "");
  EXPECT_EQ(db.open, 0);
}

TEST(DbRecords, LogfileListBounds) {
  FakeDb db;
  db.answers[L1] = {LogRow("fffffffe", "m1", "wav"), LogRow("fffffffd", "m2", "wav"),
                    LogRow("fffffffc", "m3", "wav")};
  LogfileRecord out[3];
  // With max 0, nothing is fetched and no handle stays open.
  EXPECT_EQ(LogfileListUnplayed(&db.ctx, out, 0, "100", "wav"), 0);
  EXPECT_TRUE(db.fetches.empty());  // max 0 reads no row
  EXPECT_EQ(db.open, 0);
  EXPECT_EQ(LogfileListUnplayed(&db.ctx, out, 2, "100", "wav"), 2);
  EXPECT_EQ(db.fetches.size(), 2u);  // stops at max without reading further
  // "fffffffe" complemented gives time 1.
  EXPECT_EQ(out[0].time, 1);
  // kind 0 keeps every kind.
  db.answers[L1].push_back(LogRow("fffffffb", "f", "pdf"));
  LogfileRecord all[4];
  // A nullptr kind accepts every kind, the pdf included, so all four rows come back.
  EXPECT_EQ(LogfileListUnplayed(&db.ctx, all, 4, "100", nullptr), 4);
  db.failing.insert(L1);
  // A failed SELECT yields 0 entries and no close of a handle it never got.
  EXPECT_EQ(LogfileListUnplayed(&db.ctx, all, 4, "100", "wav"), 0);
  EXPECT_FALSE(db.closedInvalid);
}

// The one output slot is reused. The first row is skipped for its empty record after its
// phone_remote "0301" was copied. The second row's 200-digit phone_remote is refused, so the slot
// keeps "0301" while record becomes "m2".
TEST(DbRecords, LogfileTooLongFieldKeepsThePreviousRowsText) {
  FakeDb db;
  db.answers[L1] = {LogRow("fffffffe", "", "wav", "0301"),
                    LogRow("fffffffd", "m2", "wav", std::string(200, '9').c_str())};
  LogfileRecord out[1];
  std::string log = CaptureLog([&] { EXPECT_EQ(LogfileListUnplayed(&db.ctx, out, 1, "100", "wav"), 1); });
  EXPECT_STREQ(out[0].record, "m2");
  EXPECT_STREQ(out[0].phone_remote, "0301");
  EXPECT_NE(log.find("error: DB field too long (> 127)"), std::string::npos);
}

// A statement runs only if its length is at most the limit. Under kDbStatementMax, 259 characters
// run and 260 do not; with 511, 511 runs and 512 does not. A refused statement is logged by its
// start, never sent, and Fetch returns false.
TEST(DbRecords, AStatementOverItsLimitIsLoggedAndNotRun) {
  struct Case {
    size_t length;
    size_t max;
    bool runs;
  };
  const std::string head = "SELECT * FROM t WHERE x = '";
  for (const Case& c : {Case{259, kDbStatementMax, true}, Case{260, kDbStatementMax, false},
                        Case{511, 511, true}, Case{512, 511, false}}) {
    SCOPED_TRACE(c.length);
    // Builds exactly c.length characters: head, a run of 'a', then the closing quote.
    const std::string sql = head + std::string(c.length - head.size() - 1, 'a') + "'";
    FakeDb db;
    db.answers[sql] = {{{"x", "1"}}};
    bool fetched = false;
    const std::string log = CaptureLog([&] {
      DbQuery q(&db.ctx, sql, c.max);
      EXPECT_EQ(q.ok(), c.runs);
      fetched = q.Fetch();
    });
    EXPECT_EQ(fetched, c.runs);
    EXPECT_EQ(db.statements.size(), c.runs ? 1u : 0u);
    EXPECT_EQ(db.open, 0);  // closed once, when it ran
    EXPECT_FALSE(db.closedInvalid);
    // The log cuts a long line; the statement's start names it.
    EXPECT_EQ(log.find("error: statement too long, not run: " + head + "aaa") != std::string::npos,
              !c.runs);
  }
}
