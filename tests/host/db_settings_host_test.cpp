// Database settings on the host's real database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "db_settings.h"
#include "host_testkit.h"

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
    for (const char* value : {"it's", "'; DROP TABLE config; --", "x' OR '1'='1"}) {
      ASSERT_EQ(ConfigLocalSet(ctx, c.userid, c.contactid, label.c_str(), value), 1) << value;
      char* got = ConfigLocalGet(ctx, c.userid, c.contactid, label.c_str());
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, value);
      free(got);
    }
  }
  // Written twice per level: UPDATE the second time, so one row per level.
  EXPECT_EQ(host.Rows("SELECT count(*) FROM config_local WHERE label='textSystemName'"),
            std::vector<std::string>{"2"});
  EXPECT_EQ(host.Rows("SELECT count(*) FROM config WHERE label='textSystemName'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(host.Rows("SELECT [desc] FROM config WHERE label='textSystemName'"),
            std::vector<std::string>{""});
}

TEST(DbSettingsOnHost, FallThroughAndTypedValues) {
  HostTestContext host;
  ASSERT_TRUE(host.ok());
  DialogContext* ctx = host.ctx();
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
  EXPECT_EQ(ConfigGetInt(ctx, "missing"), -1);
  EXPECT_EQ(ConfigGetBool(ctx, "boolNoMP3"), 1);
  EXPECT_EQ(ConfigLocalSetBool(ctx, "u", "*", "boolNoMP3", 0), 1);  // "" reads as unset
  EXPECT_EQ(ConfigLocalGetBool(ctx, "u", "*", "boolNoMP3"), 1);      // falls through to config
}
