/*
 * Checks the config getters and setters against FakeDb's canned answers to exact SELECT texts.
 * Global settings sit in config by label. Per-user ones sit in config_local, keyed by userid and
 * contactid, where contactid '*' is the row for all of a user's contacts. Reads go from the most
 * specific level down to config and stop at the first non-empty value. Writes pick one level from
 * the ids given, SELECT it, then UPDATE or INSERT. Quotes are doubled throughout, and a statement
 * that would exceed its limit is not run.
 */
#include "db_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fake_db.h"

namespace {

// Global, Contact and Star rebuild the exact SELECT of each level, so a case can answer or fail
// one level by its text.
const std::string S1 = "SELECT * FROM config WHERE config.label = '";
std::string Global(const std::string& label) { return S1 + label + "'"; }
std::string Contact(const std::string& u, const std::string& c, const std::string& label) {
  return "SELECT * FROM config_local WHERE config_local.userid = '" + u +
         "' AND config_local.contactid = '" + c + "' AND config_local.label = '" + label + "'";
}
std::string Star(const std::string& u, const std::string& label) {
  return "SELECT * FROM config_local WHERE config_local.userid = '" + u +
         "' AND config_local.contactid = '*' AND config_local.label = '" + label + "'";
}
// One config row as FakeDb returns it; a nullopt v stands for SQL NULL in the value column.
FakeDb::Row Value(std::optional<std::string> v) { return {{"desc", ""}, {"label", "x"}, {"VALUE", v}}; }

}  // namespace

// ConfigGetInt reads the leading number after spaces: "12abc" gives 12, " 7" gives 7 and "abc"
// gives 0. An empty value, NULL or a missing row gives -1, and a number beyond int range is
// clamped to 2147483647.
TEST(DbSettings, GetIntValues) {
  struct Case {
    std::optional<std::string> value;  // nullopt in rows: SQL NULL
    bool row;
    int want;
  } cases[] = {
      {"12", true, 12},   {"12abc", true, 12}, {"abc", true, 0},    {"", true, -1},
      {"-1", true, -1},   {std::nullopt, true, -1}, {"", false, -1}, {" 7", true, 7},
      {"99999999999", true, 2147483647},
  };
  for (const Case& c : cases) {
    FakeDb db;
    if (c.row) db.answers[Global("n")] = {Value(c.value)};
    EXPECT_EQ(ConfigGetInt(&db.ctx, "n"), c.want) << c.value.value_or("NULL");
    EXPECT_EQ(db.open, 0);
  }
}

// ConfigGetBool returns 1 only for "yes" or "true" in any case. "1", "on" and text with a trailing
// space all give 0.
TEST(DbSettings, GetBoolValues) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {{"yes", 1}, {"YeS", 1}, {"true", 1}, {"TRUE", 1}, {"1", 0},
               {"on", 0},  {"y", 0},   {"", 0},     {"yes ", 0}};
  for (const Case& c : cases) {
    FakeDb db;
    db.answers[Global("b")] = {Value(c.value)};
    EXPECT_EQ(ConfigGetBool(&db.ctx, "b"), c.want) << c.value;
  }
}

// On a failed SELECT, each getter returns its unset value: -1, 0 or an empty string.
TEST(DbSettings, FailuresGiveTheUnsetResultAndNeverCloseMinusOne) {
  FakeDb db;
  db.failing.insert(Global("n"));
  EXPECT_EQ(ConfigGetInt(&db.ctx, "n"), -1);
  EXPECT_EQ(ConfigGetBool(&db.ctx, "n"), 0);
  char out[8] = "old";
  ConfigGetString(&db.ctx, out, sizeof out, "n");
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(db.closedInvalid);
  // NULL and empty labels ask nothing.
  EXPECT_EQ(ConfigGetInt(&db.ctx, nullptr), -1);
  EXPECT_EQ(ConfigGetInt(&db.ctx, ""), -1);
  EXPECT_EQ(ConfigLocalGet(&db.ctx, "u", "c", ""), nullptr);
  EXPECT_EQ(ConfigLocalSet(&db.ctx, "u", "c", nullptr, "v"), 0);
  // Only the three failed SELECTs above were sent; the NULL and empty labels added none.
  EXPECT_EQ(db.statements.size(), 3u);
}

// ConfigGetString copies at most size − 1 characters and always terminates: 5 bytes hold "abcd",
// and 1 byte holds only the terminator.
TEST(DbSettings, GetStringCutsToTheBuffer) {
  FakeDb db;
  db.answers[Global("s")] = {Value("abcdefgh")};
  char out[5];
  ConfigGetString(&db.ctx, out, sizeof out, "s");
  EXPECT_STREQ(out, "abcd");
  char one[1] = {'x'};
  ConfigGetString(&db.ctx, one, sizeof one, "s");
  EXPECT_EQ(one[0], 0);
}

// The order is the contact row, then the user's '*' row, then config, and an empty or missing
// value moves on. Without a contact, the '*' row comes first and the contact row is never asked.
// queries counts the SELECTs up to the first hit.
TEST(DbSettings, LocalLookupOrder) {
  struct Case {
    const char* userid;
    const char* contactid;
    std::optional<std::string> contact, star, global;  // nullopt: no row
    const char* want;                                   // nullptr: none
    size_t queries;
  } cases[] = {
      {"u", "c", "C", "S", "G", "C", 1},
      {"u", "c", "", "S", "G", "S", 2},  // empty contact value falls through
      {"u", "c", std::nullopt, std::nullopt, "G", "G", 3},
      {"u", "c", "", "", "", nullptr, 3},
      {"u", nullptr, "C", "S", "G", "S", 1},  // no contact: "*" row first
      {"u", nullptr, "C", "", "G", "G", 2},
      {nullptr, "c", "C", "S", "G", "G", 1},  // no user: config only
      {nullptr, nullptr, "C", "S", std::nullopt, nullptr, 1},
  };
  for (const Case& c : cases) {
    FakeDb db;
    if (c.contact) db.answers[Contact("u", "c", "l")] = {Value(c.contact)};
    if (c.star) db.answers[Star("u", "l")] = {Value(c.star)};
    if (c.global) db.answers[Global("l")] = {Value(c.global)};
    char* v = ConfigLocalGet(&db.ctx, c.userid, c.contactid, "l");
    if (c.want) {
      ASSERT_NE(v, nullptr);
      EXPECT_STREQ(v, c.want);
    } else {
      EXPECT_EQ(v, nullptr);
    }
    // ConfigLocalGet returns memory released with free, and free also accepts the nullptr of a
    // miss.
    free(v);
    EXPECT_EQ(db.statements.size(), c.queries);
    EXPECT_EQ(db.open, 0);
  }
}

// The typed local getters convert like the global ones. "42x" gives 42, the 64-bit getter keeps
// 5000000000 unclamped, and "True" counts as yes. Strings are cut to the buffer. A missing label
// gives -1, 0 or "".
TEST(DbSettings, LocalTypedGetters) {
  FakeDb db;
  db.answers[Star("u", "i")] = {Value("42x")};
  db.answers[Star("u", "big")] = {Value("5000000000")};
  db.answers[Star("u", "b")] = {Value("True")};
  db.answers[Star("u", "s")] = {Value("hello")};
  EXPECT_EQ(ConfigLocalGetInt(&db.ctx, "u", nullptr, "i"), 42);
  EXPECT_EQ(ConfigLocalGetInt(&db.ctx, "u", nullptr, "none"), -1);
  EXPECT_EQ(ConfigLocalGetInt64(&db.ctx, "u", nullptr, "big"), 5000000000LL);
  EXPECT_EQ(ConfigLocalGetInt64(&db.ctx, "u", nullptr, "none"), -1);
  EXPECT_EQ(ConfigLocalGetBool(&db.ctx, "u", nullptr, "b"), 1);
  EXPECT_EQ(ConfigLocalGetBool(&db.ctx, "u", nullptr, "none"), 0);
  char out[4] = "old";
  ConfigLocalGetString(&db.ctx, out, sizeof out, "u", nullptr, "s");
  EXPECT_STREQ(out, "hel");
  ConfigLocalGetString(&db.ctx, out, sizeof out, "u", nullptr, "none");
  EXPECT_STREQ(out, "");
}

// The write level follows the ids alone: both ids mean the contact row, userid alone means '*',
// and no userid means config, where contactid is ignored. The level is SELECTed, then UPDATEd if a
// row exists or INSERTed otherwise, making exactly two statements.
TEST(DbSettings, SetChoosesLevelByTheIdsAndUpdatesOrInserts) {
  struct Case {
    const char* userid;
    const char* contactid;
    bool rowExists;
    std::string write;
  } cases[] = {
      {"u", "c", true,
       "UPDATE config_local SET [value]='v' WHERE config_local.userid = 'u' AND "
       "config_local.contactid = 'c' AND config_local.label = 'l'"},
      {"u", "c", false,
       "INSERT INTO config_local ([userid], [contactid], [label], [value]) VALUES ('u','c','l','v')"},
      {"u", nullptr, true,
       "UPDATE config_local SET [value]='v' WHERE config_local.userid = 'u' AND "
       "config_local.contactid = '*' AND config_local.label = 'l'"},
      {"u", nullptr, false,
       "INSERT INTO config_local ([userid], [contactid], [label], [value]) VALUES ('u','*','l','v')"},
      {nullptr, nullptr, true, "UPDATE config SET [value]='v' WHERE config.label = 'l'"},
      {nullptr, nullptr, false, "INSERT INTO config ([desc], [label], [value]) VALUES ('','l','v')"},
      {nullptr, "c", false, "INSERT INTO config ([desc], [label], [value]) VALUES ('','l','v')"},
  };
  for (const Case& c : cases) {
    FakeDb db;
    const std::string select = c.userid && c.contactid ? Contact("u", "c", "l")
                               : c.userid              ? Star("u", "l")
                                                       : Global("l");
    if (c.rowExists) db.answers[select] = {Value("old")};
    // A value at a coarser level does not move the write there.
    db.answers[Global("l")] = c.rowExists || !c.userid ? db.answers[Global("l")]
                                                       : std::vector<FakeDb::Row>{Value("G")};
    EXPECT_EQ(ConfigLocalSet(&db.ctx, c.userid, c.contactid, "l", "v"), 1);
    ASSERT_EQ(db.statements.size(), 2u);
    EXPECT_EQ(db.statements[0], select);
    EXPECT_EQ(db.statements[1], c.write);
    EXPECT_EQ(db.open, 0);
  }
}

// A failed SELECT moves on to the next coarser level. With the contact and '*' SELECTs failing,
// config finds nothing and the value is inserted there. With no user and config failing, 0 is
// returned after one statement, and a failed INSERT returns 0 with its handle closed.
TEST(DbSettings, SetPassesAFailedLevelOnAndReportsTheExecResult) {
  FakeDb db;
  db.failing.insert(Contact("u", "c", "l"));
  db.failing.insert(Star("u", "l"));
  EXPECT_EQ(ConfigLocalSet(&db.ctx, "u", "c", "l", "v"), 1);
  EXPECT_EQ(db.statements.back(), "INSERT INTO config ([desc], [label], [value]) VALUES ('','l','v')");
  EXPECT_FALSE(db.closedInvalid);

  FakeDb db2;
  db2.failing.insert(Global("l"));
  EXPECT_EQ(ConfigLocalSet(&db2.ctx, nullptr, nullptr, "l", "v"), 0);
  EXPECT_EQ(db2.statements.size(), 1u);

  FakeDb db3;
  db3.failing.insert("INSERT INTO config ([desc], [label], [value]) VALUES ('','l','v')");
  EXPECT_EQ(ConfigLocalSet(&db3.ctx, nullptr, nullptr, "l", "v"), 0);
  EXPECT_EQ(db3.open, 0);
}

// The typed setters turn values into text before writing: -17, 2^40 = 1099511627776, "yes" for any
// non-zero bool, and empty text for a 0 bool or a NULL value.
TEST(DbSettings, TypedSettersWriteTheirTexts) {
  struct Case {
    int (*set)(FakeDb&);
    const char* value;
  } cases[] = {
      {[](FakeDb& db) { return ConfigLocalSetInt(&db.ctx, nullptr, nullptr, "l", -17); }, "-17"},
      {[](FakeDb& db) { return ConfigLocalSetInt64(&db.ctx, nullptr, nullptr, "l", 1LL << 40); },
       "1099511627776"},
      {[](FakeDb& db) { return ConfigLocalSetBool(&db.ctx, nullptr, nullptr, "l", 5); }, "yes"},
      {[](FakeDb& db) { return ConfigLocalSetBool(&db.ctx, nullptr, nullptr, "l", 0); }, ""},
      {[](FakeDb& db) { return ConfigLocalSet(&db.ctx, nullptr, nullptr, "l", nullptr); }, ""},
  };
  for (const Case& c : cases) {
    FakeDb db;
    EXPECT_EQ(c.set(db), 1);
    EXPECT_EQ(db.statements.back(),
              std::string("INSERT INTO config ([desc], [label], [value]) VALUES ('','l','") + c.value + "')");
  }
}

// Apostrophes are doubled in the ids, label and value of both the SELECT and the INSERT, so the
// quoted label of the second call stays inside one literal.
TEST(DbSettings, QuotesInValuesLabelsAndIdsAreDoubled) {
  FakeDb db;
  EXPECT_EQ(ConfigLocalSet(&db.ctx, "o'u", "c'", "l'x", "it's"), 1);
  EXPECT_EQ(db.statements[0], Contact("o''u", "c''", "l''x"));
  EXPECT_EQ(db.statements[1],
            "INSERT INTO config_local ([userid], [contactid], [label], [value]) VALUES "
            "('o''u','c''','l''x','it''s')");
  FakeDb db2;
  ConfigGetInt(&db2.ctx, "a' OR '1'='1");
  EXPECT_EQ(db2.statements[0], Global("a'' OR ''1''=''1"));
}

TEST(DbSettings, AStatementThatWouldBeCutIsNotRun) {
  // The longest label whose SELECT fits in 259 characters, and one more.
  const size_t room = 259 - Global("").size();
  FakeDb db;
  db.answers[Global(std::string(room, 'a'))] = {Value("5")};
  EXPECT_EQ(ConfigGetInt(&db.ctx, std::string(room, 'a').c_str()), 5);
  EXPECT_EQ(ConfigGetInt(&db.ctx, std::string(room + 1, 'a').c_str()), -1);
  EXPECT_EQ(db.statements.size(), 1u);
  // A write whose SELECT would be cut writes nothing at any level.
  FakeDb db2;
  // A 300-character contact id makes the contact SELECT too long, so 0 is returned and nothing is
  // sent at any level; there is no fallback.
  EXPECT_EQ(ConfigLocalSet(&db2.ctx, "u", std::string(300, 'c').c_str(), "l", "v"), 0);
  EXPECT_TRUE(db2.statements.empty());
  // A long value is fine: the write statement has room for it.
  FakeDb db3;
  // A 5000-character value is inserted whole, so the write statement's limit is above the 259 that
  // bounds a SELECT.
  const std::string big(5000, 'v');
  EXPECT_EQ(ConfigLocalSet(&db3.ctx, nullptr, nullptr, "l", big.c_str()), 1);
  EXPECT_EQ(db3.statements.back(),
            "INSERT INTO config ([desc], [label], [value]) VALUES ('','l','" + big + "')");
}
