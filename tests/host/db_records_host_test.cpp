// Database records on the host's real database.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "db_records.h"
#include "host_testkit.h"

TEST(DbRecordsOnHost, AnInjectedUserNameFindsNoAccount) {
  HostTestContext host;
  ASSERT_TRUE(host.ok());
  // Values go by position into the account table's eight columns, so dbusername is 'alice',
  // dbpassword is 'pw', and the 'yes' in allow_ext and allow_abroad reads back as 1 below.
  ASSERT_TRUE(host.Exec("INSERT INTO account VALUES ('u1','acc','alice','pw','yes','','','yes')"));
  AccountRecord r;
  ASSERT_EQ(AccountLookup(host.ctx(), &r, "dbusername", "alice"), 1);
  EXPECT_STREQ(r.dbpassword, "pw");
  EXPECT_EQ(r.allow_ext, 1);
  EXPECT_EQ(r.allow_abroad, 1);
  // Each name would match the row if it became part of the query's text; a result of 0 shows that
  // the lookup compares it only as a plain value.
  for (const char* name : {"x' OR '1'='1", "x' UNION SELECT 'u1','acc','x','x','yes','yes','yes','yes' --",
                           "alice' --"})
    EXPECT_EQ(AccountLookup(host.ctx(), &r, "dbusername", name), 0) << name;
}

TEST(DbRecordsOnHost, RingportRowWrittenAndReadBack) {
  HostTestContext host;
  ASSERT_TRUE(host.ok());
  RingportRecord in{};
  strcpy(in.phone_remote, "0301'5");
  strcpy(in.phone_last, "0172");
  in.exec_callback = 2;
  in.allow_ext = 1;
  ASSERT_EQ(RingportInsert(host.ctx(), &in), 1);
  RingportRecord out{};
  ASSERT_EQ(RingportLookup(host.ctx(), &out, "0301'5"), 1);
  EXPECT_STREQ(out.phone_last, "0172");
  EXPECT_EQ(out.exec_callback, 2);
  EXPECT_EQ(out.allow_ext, 1);
  // This field is never set, so it is zero from the value-initialised record and reads back as 0.
  EXPECT_EQ(out.allow_callback, 0);
}
