// Number policy: the classes after the outside-line prefix, their order, and
// the shared prefixes read from the settings.
#include "number_policy.h"

#include <gtest/gtest.h>

#include "sqlite_host_fixture.h"

namespace {

struct PolicyCase {
  const char* number;
  int32_t allow[4];  // ext, mobile, special, abroad
  int expected;
};

// number_prefix 0, number_cc_prefix 00.
const PolicyCase kCases[] = {
    {"123", {0, 0, 0, 0}, 1},            // internal
    {"0110", {1, 1, 1, 1}, 0},           // emergency
    {"0112", {1, 1, 1, 1}, 0},
    {"011833", {1, 1, 0, 1}, 0},         // directory service
    {"011833", {1, 1, 1, 0}, 1},
    {"0004930", {1, 1, 1, 0}, 0},        // abroad
    {"0004930", {1, 0, 0, 1}, 1},
    {"00171555", {1, 0, 1, 1}, 0},       // mobile
    {"00171555", {1, 1, 0, 0}, 1},
    {"00180555", {1, 1, 0, 1}, 0},       // special
    {"00140555", {1, 1, 0, 1}, 0},
    {"00190555", {1, 1, 0, 1}, 0},
    {"00900555", {1, 1, 0, 1}, 0},       // premium rate
    {"0010555", {1, 0, 0, 0}, 1},        // third digit 0 is no "01" class
    {"001", {1, 0, 0, 0}, 1},            // "01" without a third digit
    {"0", {1, 0, 0, 0}, 1},              // rest is empty
    {"00711555", {0, 1, 1, 1}, 0},       // no outside numbers
    {"00711555", {1, 0, 0, 0}, 1},       // ordinary outside number
    {"", {1, 0, 0, 0}, 1},               // empty: internal
};

TEST(NumberPolicy, ClassesWithOutsideAndInternationalPrefix) {
  for (const PolicyCase& c : kCases) {
    EXPECT_EQ(c.expected, NumberPolicyDecide(c.number, "0", "00", c.allow)) << c.number;
  }
}

TEST(NumberPolicy, TheDecidingFlagItselfIsReturned) {
  int32_t allow[4] = {7, 5, 3, 9};
  EXPECT_EQ(3, NumberPolicyDecide("011833", "0", "00", allow));
  EXPECT_EQ(9, NumberPolicyDecide("0004930", "0", "00", allow));
  EXPECT_EQ(5, NumberPolicyDecide("00160", "0", "00", allow));
}

TEST(NumberPolicy, UnsetPrefixes) {
  struct Case {
    const char* number;
    const char* outside;
    const char* cc;
    int32_t allow[4];
    int expected;
  } cases[] = {
      // No outside-line prefix: every number is external, rest is all of it.
      {"123", "", "00", {0, 1, 1, 1}, 0},
      {"0171555", "", "00", {1, 0, 1, 1}, 0},
      {"0171555", "", "00", {1, 1, 0, 0}, 1},
      // No international prefix: its empty text matches every rest.
      {"0711555", "0", "", {1, 1, 1, 0}, 0},
      {"0711555", "0", "", {1, 0, 0, 1}, 1},
      {"0112", "0", "", {1, 1, 1, 1}, 0},      // emergency before abroad
      {"011833", "0", "", {1, 1, 0, 1}, 0},    // 118 before abroad
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, NumberPolicyDecide(c.number, c.outside, c.cc, c.allow))
        << c.number << " / '" << c.outside << "' / '" << c.cc << "'";
  }
}

TEST(NumberPolicy, PrefixesAreComparedWithoutCase) {
  int32_t allow[4] = {1, 1, 1, 0};
  EXPECT_EQ(0, NumberPolicyDecide("Xcc49", "x", "CC", allow));
  EXPECT_EQ(1, NumberPolicyDecide("Y0049", "x", "00", allow));  // internal
}

TEST(NumberPolicy, PrefixesComeFromTheSettingsWhileEmpty) {
  fixture::SqliteHost host;
  fixture::CreateRuntimeTables(host);
  host.Sql("INSERT INTO config VALUES ('', 'number_prefix', '9');"
           "INSERT INTO config VALUES ('', 'number_cc_prefix', '00');");
  NumberPolicySetPrefixes("", "");
  int32_t noAbroad[4] = {1, 1, 1, 0};
  EXPECT_EQ(0, IsNumberAllowed(host.ctx(), "90049", noAbroad));
  EXPECT_EQ(1, IsNumberAllowed(host.ctx(), "0331", noAbroad));  // internal with prefix 9
  // Once read, the prefixes are kept: a changed setting needs a new call start.
  size_t queries = host.statements.size();
  host.Sql("UPDATE config SET value = '0' WHERE label = 'number_prefix'");
  EXPECT_EQ(1, IsNumberAllowed(host.ctx(), "0331", noAbroad));
  EXPECT_EQ(queries, host.statements.size());
  NumberPolicyReadPrefixes(host.ctx());
  EXPECT_EQ(0, IsNumberAllowed(host.ctx(), "00049", noAbroad));  // 0 is the outside prefix now
  int32_t none[4] = {0, 0, 0, 0};
  EXPECT_EQ(0, IsNumberAllowed(host.ctx(), "0331", none));
}

}  // namespace
