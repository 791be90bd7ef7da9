// The host's directory, served from the table directory of its database, and
// the runtime's contacts found through it.
#include <gtest/gtest.h>

#include <cstring>

#include "contacts.h"
#include "host_testkit.h"

namespace {

TEST(HostDirectory, ServedFromTheDirectoryTable) {
  HostTestContext host;
  ASSERT_TRUE(host.ok());
  DialogContext* ctx = host.ctx();
  EXPECT_EQ(1, ctx->DirOpen(ctx));
  ASSERT_EQ(1, host.Exec("INSERT INTO directory VALUES ('S-1-5-21-1-1001', 'telephoneNumber', '300'),"
                         " ('S-1-5-21-1-1001', 'givenName', 'Eva'), ('S-1-5-21-1-1001', 'sn', 'O''Neill'),"
                         " ('S-1-5-21-1-1002', 'telephoneNumber', '300'), ('S-1-5-21-1-1002', 'givenName', 'Udo'),"
                         " ('S-1-5-21-1-1003', 'telephoneNumber', '301')"));
  char value[8];
  EXPECT_EQ(1, ctx->DirGetAttribute(ctx, "S-1-5-21-1-1001", "GIVENNAME", value, sizeof value));
  EXPECT_STREQ("Eva", value);
  EXPECT_EQ(1, ctx->DirGetAttribute(ctx, "S-1-5-21-1-1001", "sn", value, 4));
  EXPECT_STREQ("O'N", value);  // cut to the buffer
  EXPECT_EQ(1, ctx->DirGetAttribute(ctx, "S-1-5-21-1-1002", "objectSid", value, sizeof value));
  EXPECT_STREQ("S-1-5-2", value);
  EXPECT_EQ(0, ctx->DirGetAttribute(ctx, "S-1-5-21-1-1002", "sn", value, sizeof value));
  EXPECT_EQ(0, ctx->DirGetAttribute(ctx, "S-1-5-21-9", "objectSid", value, sizeof value));
  EXPECT_EQ(0, ctx->DirGetAttribute(ctx, "S-1-5-21-1-1001", "", value, sizeof value));

  char slots[3 * kDirSidSlotSize];
  memset(slots, 'x', sizeof slots);
  EXPECT_EQ(2, ctx->DirSearch(ctx, slots, 3, "telephoneNumber", "300"));
  EXPECT_STREQ("S-1-5-21-1-1001", slots);
  EXPECT_STREQ("S-1-5-21-1-1002", slots + kDirSidSlotSize);
  EXPECT_EQ(1, ctx->DirSearch(ctx, slots, 1, "telephoneNumber", "300"));
  EXPECT_EQ(0, ctx->DirSearch(ctx, slots, 3, "telephoneNumber", "300' OR '1'='1"));

  // The contacts of the runtime find directory users through ad_attributes.
  ASSERT_EQ(1, host.Exec("INSERT INTO ad_attributes VALUES ('phone_int', 'telephoneNumber'),"
                         " ('firstname1', 'givenName'), ('lastname1', 'sn')"));
  ForgetAdAttributes();  // the map is loaded once per process: this database's rows, not an earlier test's
  ContactRecord found[4];
  ASSERT_EQ(2, ContactsByPhone(ctx, found, 4, "300"));
  EXPECT_STREQ("S-1-5-21-1-1001", found[0].contactid);
  EXPECT_STREQ("O'Neill", found[0].lastname1);
  EXPECT_STREQ("Udo", found[1].firstname1);
  ContactRecord one;
  ASSERT_EQ(1, ContactLookup(ctx, &one, "S-1-5-21-1-1003"));
  EXPECT_STREQ("301", one.phone_int);
}

}  // namespace
