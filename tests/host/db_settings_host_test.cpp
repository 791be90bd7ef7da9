// Database settings on the host's real database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "db_settings.h"
#include "host_testkit.h"
#include "log.h"

TEST(DbSettingsOnHost, ValuesWithQuotesRoundTripAtEveryLevel) {
  HostTestContext host;
  ASSERT_TRUE(host.ok());
  DialogContext* ctx = host.ctx();
  struct Case {
    const char* userid;
    const char* contactid;
  } levels[] = {{"o'brien", "c'1"}, {"o'brien", nullptr}, {nullptr, nullptr}};
  for (const Case& c : levels) {
    const std::string label = "textSystemName";
    // Quotes inside a value must be stored as text and read back byte for byte at every level.
    for (const char* value : {"it's", "'; DROP TABLE config; --", "x' OR '1'='1"}) {
      ASSERT_EQ(ConfigLocalSet(ctx, c.userid, c.contactid, label.c_str(), value), 1) << value;
      // The returned text is heap memory that the caller frees.
      char* got = ConfigLocalGet(ctx, c.userid, c.contactid, label.c_str());
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, value);
      free(got);
    }
  }
  // Written twice per level: UPDATE the second time, so one row per level.
  EXPECT_EQ(host.Rows("SELECT count(*) FROM config_local WHERE label='textSystemName'"),
            std::vector<std::string>{"2"});
  // The level with neither id writes to the config table, not config_local, and leaves one row
  // although it was set three times.
  EXPECT_EQ(host.Rows("SELECT count(*) FROM config WHERE label='textSystemName'"),
            std::vector<std::string>{"1"});
  // The global write fills desc with an empty string.
  EXPECT_EQ(host.Rows("SELECT [desc] FROM config WHERE label='textSystemName'"),
            std::vector<std::string>{""});
}

TEST(DbSettingsOnHost, FallThroughAndTypedValues) {
  HostTestContext host;
  ASSERT_TRUE(host.ok());
  DialogContext* ctx = host.ctx();
  // The fall-through chain is set up here: a global 30, the user's '*' row holding '12abc', and
  // the contact's row holding an empty value.
  ASSERT_TRUE(host.Exec("INSERT INTO config ([desc],label,value) VALUES ('','delInFaxDays','30')"));
  ASSERT_TRUE(host.Exec("INSERT INTO config_local VALUES ('u','*','delInFaxDays','12abc')"));
  ASSERT_TRUE(host.Exec("INSERT INTO config_local VALUES ('u','c','delInFaxDays','')"));
  ASSERT_TRUE(host.Exec("INSERT INTO config ([desc],label,value) VALUES ('','boolNoMP3','TRUE')"));
  struct Case {
    const char* userid;
    const char* contactid;
    int want;
  } cases[] = {{"u", "c", 12}, {"u", nullptr, 12}, {"v", "c", 30}, {nullptr, "c", 30}};
  for (const Case& c : cases)
    EXPECT_EQ(ConfigLocalGetInt(ctx, c.userid, c.contactid, "delInFaxDays"), c.want);
  EXPECT_EQ(ConfigGetInt(ctx, "delInFaxDays"), 30);
  // A label with no row gives -1.
  EXPECT_EQ(ConfigGetInt(ctx, "missing"), -1);
  EXPECT_EQ(ConfigGetBool(ctx, "boolNoMP3"), 1);
  EXPECT_EQ(ConfigLocalSetBool(ctx, "u", "*", "boolNoMP3", 0), 1);  // "" reads as unset
  EXPECT_EQ(ConfigLocalGetBool(ctx, "u", "*", "boolNoMP3"), 1);      // falls through to config
}

// A numeric setting with its default and range: a whole number in the range
// is taken; a missing or empty one gives the default without a word; any
// other value gives the default with one log line naming setting and value.
TEST(DbSettingsOnHost, ANumericSettingOutsideItsRangeTakesItsDefault) {
  HostTestContext host;
  ASSERT_TRUE(host.ok());
  DialogContext* ctx = host.ctx();
  struct Case {
    const char* value;  // nullptr: no row
    int want;
    bool logged;
  } cases[] = {
      {"8", 8, false},       {" 12 ", 12, false},  {"1", 1, false},      {"3600", 3600, false},
      {nullptr, 8, false},   {"", 8, false},       {"acht", 8, true},    {"0", 8, true},
      {"-60", 8, true},      {"3601", 8, true},    {"60s", 8, true},     {"99999999999", 8, true},
      {"0x10", 8, true},     {"1 2", 8, true},
  };
  const std::string marker = "range case ";
  for (const Case& c : cases) {
    const std::string what = c.value ? c.value : "(no row)";
    // The table is cleared each round, so only this case's row, or none, is present.
    ASSERT_TRUE(host.Exec("DELETE FROM config WHERE label = 'answerphone_timeout'"));
    if (c.value) {
      ASSERT_TRUE(host.Exec(std::string("INSERT INTO config ([desc],label,value) VALUES ('','answerphone_timeout','") +
                            c.value + "')"));
    }
    // Each case's own stretch of the log, between two marker lines.
    Log("%s%s", marker.c_str(), what.c_str());
    // Both calls read the same setting with the same default and range, so a case that logs leaves
    // two warning lines in its stretch.
    EXPECT_EQ(ConfigGetIntInRange(ctx, "answerphone_timeout", 8, 1, 3600), c.want) << what;
    EXPECT_EQ(ConfigGetIntSetting(ctx, kSettingAnswerTimeout), c.want) << what;
    Log("%send", marker.c_str());
    // The log is flushed so that the file read below already holds this case's lines.
    LogFlush();
    char path[1024] = "";
    ASSERT_TRUE(LogGetFilePath(path, sizeof path, nullptr));
    std::ifstream in(path);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // rfind picks the latest markers, so lines from earlier cases or earlier runs in the same log
    // file are ignored.
    const size_t from = log.rfind(marker + what), to = log.rfind(marker + "end");
    ASSERT_NE(from, std::string::npos) << what;
    // to lies after from because the end marker is written last.
    const std::string stretch = log.substr(from, to - from);
    const std::string line = "warning: setting answerphone_timeout='" + what + "' is not a number from 1 to 3600; 8 is used";
    size_t count = 0;
    for (size_t at = stretch.find(line); at != std::string::npos; at = stretch.find(line, at + 1)) ++count;
    // For example, "0" is below 1 and "60s" is not a whole number, so both log twice; " 12 "
    // passes because surrounding spaces are allowed.
    EXPECT_EQ(count, c.logged ? 2u : 0u) << what << "\n" << stretch;
  }
}
