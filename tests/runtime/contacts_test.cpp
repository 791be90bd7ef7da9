// Contacts: lookups in table contact and in the directory, the attribute
// map, and the display name.
#include "contacts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "sqlite_host_fixture.h"

namespace {

// Tests the contact lookups against a SQLite-backed fake host whose directory is an in-memory list
// of objects and attributes. SetUp fills ad_attributes, which maps contact columns to directory
// attribute names, clears the process-wide map and loads it again, so every test sees these rows.
// Ids that start with "S-1-" go to the directory and any other id goes to table contact. Phone and
// fax searches take table rows first and then directory hits, up to the caller's maximum. The
// free-standing tests cover how the map loads once across threads, the test for directory ids, and
// how ContactDisplayName builds and truncates a name.
class ContactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::CreateRuntimeTables(host);
    // The directory tests rely on these rows: phone_int maps to telephoneNumber, phone_fax to
    // facsimileTelephoneNumber, and email ends up mapped to proxyMail.
    host.Sql(
        "INSERT INTO ad_attributes VALUES ('firstname1', 'givenName');"
        "INSERT INTO ad_attributes VALUES ('lastname1', 'sn');"
        "INSERT INTO ad_attributes VALUES ('phone_int', 'telephoneNumber');"
        "INSERT INTO ad_attributes VALUES ('phone_fax', 'facsimileTelephoneNumber');"
        "INSERT INTO ad_attributes VALUES ('email', 'mail');"
        "INSERT INTO ad_attributes VALUES ('gender', '');"      // empty: not mapped
        "INSERT INTO ad_attributes VALUES ('email', 'proxyMail');");  // later row wins
    ForgetAdAttributes();  // the map is loaded once per process: this test's rows, not an earlier test's
    LoadAdAttributes(host.ctx());
  }
  // Values are pasted into the SQL unescaped, so a caller that wants a quote in a value passes it
  // doubled. Every row gets away 'YES', visible 'no' and deny_msg NULL, and leaves parentid NULL.
  void AddContact(const std::string& id, const std::string& phone, const std::string& fax,
                  const std::string& used = "yes", const std::string& last = "Meier") {
    host.Sql("INSERT INTO contact (userid, contactid, lastname1, phone_int, phone_fax, email, away,"
             " visible, used, deny_msg) VALUES ('u1', '" + id + "', '" + last + "', '" + phone +
             "', '" + fax + "', 'a@b.de', 'YES', 'no', '" + used + "', NULL)");
  }
  // The same number serves as both phone and fax, and the mail address is built from the name.
  void AddDirectoryUser(const std::string& sid, const std::string& phone, const std::string& name) {
    host.directory.push_back({sid, {{"telephoneNumber", phone},
                                    {"facsimileTelephoneNumber", phone},
                                    {"givenName", name},
                                    {"sn", "Dir"},
                                    {"proxyMail", name + "@dir.example"}}});
  }
  fixture::SqliteHost host;
};

TEST_F(ContactsTest, LookupFillsEveryFieldFromTheRow) {
  AddContact("c1", "200", "201");
  ContactRecord c;
  // Filling the record with a nonzero byte first shows that every checked field, including the
  // NULL columns, is written by the lookup rather than left over.
  memset(&c, 0x55, sizeof c);
  ASSERT_EQ(1, ContactLookup(host.ctx(), &c, "c1"));
  EXPECT_STREQ("u1", c.userid);
  EXPECT_STREQ("c1", c.contactid);
  EXPECT_STREQ("", c.parentid);  // NULL column
  EXPECT_STREQ("Meier", c.lastname1);
  EXPECT_STREQ("200", c.phone_int);
  EXPECT_STREQ("201", c.phone_fax);
  EXPECT_EQ(1, c.away);      // "YES" in any case
  EXPECT_EQ(0, c.visible);
  EXPECT_EQ(1, c.used);
  EXPECT_EQ(0, c.deny_msg);  // NULL
  // Only rows whose used column is 'yes' can match.
  EXPECT_EQ("SELECT * FROM contact WHERE contactid = 'c1' AND used = 'yes'", host.statements.back());
}

TEST_F(ContactsTest, LookupMissesUnusedAndUnknownRowsAndFailedQueries) {
  AddContact("c2", "200", "", "no");
  ContactRecord c;
  EXPECT_EQ(0, ContactLookup(host.ctx(), &c, "c2"));
  EXPECT_EQ(0, ContactLookup(host.ctx(), &c, "nobody"));
  // With the table query failing, lookups fail even for an id the directory knows.
  host.failingQueries = {"SELECT * FROM contact"};
  AddDirectoryUser("S-1-5-21-1-2-3-1001", "300", "Eva");
  EXPECT_EQ(0, ContactLookup(host.ctx(), &c, "S-1-5-21-1-2-3-1001"));  // directory not asked
  // Each failure path above still closes every handle it opened.
  EXPECT_EQ(0, host.openHandles());
}

TEST_F(ContactsTest, QuotesInValuesStayValues) {
  // The doubled quotes make the stored values o'neill and 2'00. Finding them with single quotes
  // shows that the functions escape their arguments.
  AddContact("o''neill", "2''00", "");
  ContactRecord c;
  EXPECT_EQ(1, ContactLookup(host.ctx(), &c, "o'neill"));
  ContactRecord list[4];
  EXPECT_EQ(1, ContactsByPhone(host.ctx(), list, 4, "2'00"));
  // The quotes in this number stay part of the value, so it matches no phone.
  EXPECT_EQ(0, ContactsByPhone(host.ctx(), list, 4, "x' OR '1'='1"));
}

TEST_F(ContactsTest, DirectoryIdsGoToTheDirectoryInExactCase) {
  const char* sid = "S-1-5-21-1-2-3-1001";
  AddContact(sid, "999", "");
  // A lower-case "s-1-" is not a directory id, so this row is found in the table.
  AddContact("s-1-5-21-1-2-3-1001", "998", "");
  AddDirectoryUser(sid, "300", "Eva");
  ContactRecord c;
  ASSERT_EQ(1, ContactLookup(host.ctx(), &c, sid));
  EXPECT_STREQ(sid, c.userid);
  EXPECT_STREQ(sid, c.contactid);
  EXPECT_STREQ("Eva", c.firstname1);
  EXPECT_STREQ("300", c.phone_int);                 // the directory's, not the row's 999
  EXPECT_STREQ("Eva@dir.example", c.email);         // the later ad_attributes row
  EXPECT_EQ(1, c.visible);
  EXPECT_EQ(1, c.used);
  ASSERT_EQ(1, ContactLookup(host.ctx(), &c, "s-1-5-21-1-2-3-1001"));
  EXPECT_STREQ("998", c.phone_int);
  // A SID the directory does not know: nothing, even with a table row.
  AddContact("S-1-5-21-9", "997", "");
  // A directory id never falls back to table contact.
  EXPECT_EQ(0, ContactLookup(host.ctx(), &c, "S-1-5-21-9"));
}

TEST_F(ContactsTest, ByPhoneTakesTableRowsThenDirectoryHitsUpToMax) {
  AddContact("c1", "200", "");
  AddContact("c2", "200", "");
  AddContact("c3", "200", "", "no");
  AddDirectoryUser("S-1-5-21-1", "200", "Eva");
  AddDirectoryUser("S-1-5-21-2", "200", "Udo");
  struct Case {
    int max, expected;
  } cases[] = {{3, 3}, {5, 4}, {1, 1}, {0, 0}};
  for (const Case& k : cases) {
    std::vector<ContactRecord> out(6);
    EXPECT_EQ(k.expected, ContactsByPhone(host.ctx(), out.data(), k.max, "200")) << k.max;
    // The order checks need at least three slots filled.
    if (k.max >= 3) {
      EXPECT_STREQ("c1", out[0].contactid);
      EXPECT_STREQ("c2", out[1].contactid);
      EXPECT_STREQ("S-1-5-21-1", out[2].contactid);
    }
  }
}

TEST_F(ContactsTest, ByFaxUsesTheFaxNumberAndAnEmptyNumberAsksNothing) {
  AddContact("c1", "200", "209");
  AddDirectoryUser("S-1-5-21-1", "209", "Eva");
  ContactRecord out[4];
  // "209" matches c1's fax and the directory user's fax attribute, 2 in all; "200" is only c1's
  // phone, so it finds nothing.
  EXPECT_EQ(2, ContactsByFax(host.ctx(), out, 4, "209"));
  EXPECT_EQ(0, ContactsByFax(host.ctx(), out, 4, "200"));
  size_t before = host.statements.size();
  EXPECT_EQ(0, ContactsByFax(host.ctx(), out, 4, ""));
  EXPECT_EQ(0, ContactsByFax(host.ctx(), out, 4, nullptr));
  // An empty or null number returns 0 before any statement reaches the host.
  EXPECT_EQ(before, host.statements.size());
}

TEST_F(ContactsTest, DirectorySearchLeavesNoStaleDataAndSkipsUnreadableIds) {
  // The host reports an object whose objectSid cannot be read, then two good ones.
  host.directory.push_back({"S-1-5-21-6", {{"telephoneNumber", "400"}}, false});
  host.directory.push_back({"S-1-5-21-7", {{"telephoneNumber", "400"}}});
  AddDirectoryUser("S-1-5-21-8", "400", "Eva");
  ContactRecord out[3];
  memset(out, 'x', sizeof out);  // an uninitialised caller array
  EXPECT_EQ(2, DirectorySearchContacts(host.ctx(), out, 3, "phone_int", "400"));
  EXPECT_STREQ("S-1-5-21-7", out[0].contactid);
  EXPECT_STREQ("", out[0].firstname1);  // attributes it lacks are empty, not 'x'
  EXPECT_STREQ("", out[0].parentid);
  EXPECT_EQ(0, out[0].away);
  EXPECT_STREQ("S-1-5-21-8", out[1].contactid);
  // A field without a mapping finds nothing.
  EXPECT_STREQ("", AdAttributeFor("department"));
  // An empty attribute name in ad_attributes counts as no mapping, exactly as a missing row does.
  EXPECT_STREQ("", AdAttributeFor("gender"));
  EXPECT_EQ(0, DirectorySearchContacts(host.ctx(), out, 3, "department", "x"));
}

TEST(ContactAttributes, FirstLoadRunsOnceAcrossThreadsAndAFailedLoadIsTriedAgain) {
  ForgetAdAttributes();  // a test before this one in the process may have loaded the map
  fixture::SqliteHost host;
  fixture::CreateRuntimeTables(host);
  host.Sql("INSERT INTO ad_attributes VALUES ('lastname1', 'sn')");
  host.failingQueries = {"SELECT * FROM ad_attributes"};
  // A failed load returns 0 and leaves the map empty, so the next call queries again.
  EXPECT_EQ(0, LoadAdAttributes(host.ctx()));
  EXPECT_STREQ("", AdAttributeFor("lastname1"));
  host.failingQueries.clear();
  std::vector<std::thread> threads;
  // All eight threads get 1, but only one of them runs the query.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_EQ(1, LoadAdAttributes(host.ctx())); });
  for (auto& t : threads) t.join();
  EXPECT_STREQ("sn", AdAttributeFor("lastname1"));
  EXPECT_STREQ("", AdAttributeFor("LASTNAME1"));  // exact case
  int loads = 0;
  for (const std::string& s : host.statements) loads += s == "SELECT * FROM ad_attributes";
  EXPECT_EQ(2, loads);  // the failed one and exactly one more
  // Never reloaded afterwards.
  host.Sql("UPDATE ad_attributes SET attrib = 'surname'");
  EXPECT_EQ(1, LoadAdAttributes(host.ctx()));
  EXPECT_STREQ("sn", AdAttributeFor("lastname1"));
}

TEST(ContactIds, DirectoryIdForm) {
  struct Case {
    const char* id;
    int expected;
  } cases[] = {{"S-1-5-21", 1}, {"S-1-", 1}, {"s-1-5", 0}, {"S-1", 0}, {"", 0}, {nullptr, 0}, {"XS-1-", 0}};
  for (const Case& c : cases) EXPECT_EQ(c.expected, IsDirectoryId(c.id)) << (c.id ? c.id : "NULL");
}

TEST(ContactDisplayName, NamesTitlesAndDoubleNames) {
  struct Case {
    const char* gender;
    const char* title1;
    const char* first;
    const char* last1;
    const char* last2;
    int size;
    const char* expected;
  } cases[] = {
      {"Frau", "", "Anna", "Meier", "Schulz", 64, "Anna Meier-Schulz"},
      {"HERR", "", "Udo", "Meier", "Schulz", 64, "Udo Meier-Schulz"},
      {"Firma", "", "Anna", "Meier", "Schulz", 64, "Anna Meier Schulz"},
      {"frau", "Dr.", "Anna", "Meier", "", 64, "Dr. Anna Meier"},
      {"", "", "", "", "Schulz", 64, " Schulz"},
      {"", "", "Anna", "", "", 64, "Anna "},
      {"frau", "Dr.", "Anna", "Meier", "Schulz", 8, "Dr. Ann"},
      {"frau", "", "Anna", "Meier", "", 1, ""},
  };
  for (const Case& c : cases) {
    ContactRecord r{};
    strcpy(r.gender, c.gender);
    strcpy(r.title1, c.title1);
    strcpy(r.firstname1, c.first);
    strcpy(r.lastname1, c.last1);
    strcpy(r.lastname2, c.last2);
    char out[64];
    memset(out, 'z', sizeof out);
    EXPECT_EQ(out, ContactDisplayName(nullptr, &r, out, c.size));
    EXPECT_STREQ(c.expected, out) << c.size;
  }
  char out[8] = "abc";
  // A null record returns nullptr and still empties a buffer that has room.
  EXPECT_EQ(nullptr, ContactDisplayName(nullptr, nullptr, out, sizeof out));
  EXPECT_STREQ("", out);
  EXPECT_EQ(nullptr, ContactDisplayName(nullptr, nullptr, out, 0));
  EXPECT_EQ(nullptr, ContactDisplayName(nullptr, nullptr, nullptr, 8));
}

}  // namespace
