/*
 * Tests the address and text helpers: IPv6 and IPv4 text forms, which address ranges count as
 * local, address equality, in-place URL decoding, hex encoding and decoding, and slash conversion.
 * Two local helpers build the inputs. V6 packs eight 16-bit groups into an IpAddress along with a
 * scope id. V4 packs four octets into a uint32_t in the layout that FormatIpv4 and IsLocalIpv4
 * take, which memcpy also copies into an IpAddress.
 */
#include "netaddr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Needs at least eight groups, and stores each one high byte first, so 0xfe80 becomes Address[0] =
// 0xfe and Address[1] = 0x80.
IpAddress V6(std::vector<uint16_t> groups, uint32_t scope = 0) {
  IpAddress a{};
  a.Family = IPADDR_FAMILY_V6;
  for (int i = 0; i < 8; ++i) {
    a.Address[2 * i] = uint8_t(groups[i] >> 8);
    a.Address[2 * i + 1] = uint8_t(groups[i]);
  }
  a.ScopeId = scope;
  return a;
}

// The first octet goes in the lowest byte, so V4(192, 168, 0, 7) is 0x0700a8c0. d is widened first
// because shifting a value of 128 or more left by 24 overflows int.
uint32_t V4(int a, int b, int c, int d) { return a | (b << 8) | (c << 16) | (uint32_t(d) << 24); }

}  // namespace

TEST(NetAddr, Ipv6TextForms) {
  struct Case {
    std::vector<uint16_t> groups;
    uint32_t scope;
    const char* text;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 1}, 0, "[::1]"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, 0, "[::]"},
      {{0xfe80, 0, 0, 0, 0, 0, 0, 1}, 3, "[fe80::1%3]"},
      {{1, 0, 2, 0, 0, 3, 0, 0}, 0, "[1:0:2::3:0:0]"},      // first of two equal runs
      {{1, 2, 3, 4, 5, 6, 0, 8}, 0, "[1:2:3:4:5:6::8]"},    // a single zero group too
      {{0x2001, 0x0db8, 0, 0, 0, 0, 0, 1}, 0, "[2001:db8::1]"},
      {{0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0101}, 0, "[::ffff:192.168.1.1]"},
      {{0, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203}, 5, "[::ffff:10.1.2.3]"},  // no scope here
      {{0, 0, 0, 0, 0, 0, 0x0a00, 0x0001}, 0, "[::10.0.0.1]"},
      {{0, 0, 0, 0, 0, 0, 0, 2}, 0, "[::0.0.0.2]"},          // 2 is the least embedded value
      {{1, 0, 0, 0, 0, 0, 0, 0}, 0, "[1::]"},                // trailing run
      {{0xABCD, 0x00ff, 0x0f00, 1, 2, 3, 4, 5}, 0, "[abcd:ff:f00:1:2:3:4:5]"},
      {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}, 4294967295u,
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]"},
  };
  // Each case goes through FormatIpv6 and also through FormatIpAddress, which returns the text
  // even when the caller passes no buffer.
  for (const Case& c : cases) {
    IpAddress a = V6(c.groups, c.scope);
    char out[64];
    EXPECT_STREQ(FormatIpv6(out, sizeof out, a.Address, c.scope), c.text);
    EXPECT_STREQ(FormatIpAddress(nullptr, 0, &a), c.text);
  }
}

TEST(NetAddr, Ipv6TextIsCutToTheCallersBuffer) {
  IpAddress a = V6({0x2001, 0x0db8, 0, 0, 0, 0, 0, 1});
  char out[8];
  memset(out, 'x', sizeof out);
  // A size of 5 leaves room for four characters and the terminator. out[5] still holding 'x' shows
  // that nothing is written past the size given.
  FormatIpv6(out, 5, a.Address, 0);
  EXPECT_STREQ(out, "[200");
  EXPECT_EQ(out[5], 'x');
  EXPECT_EQ(FormatIpv6(out, sizeof out, nullptr, 0), nullptr);
}

TEST(NetAddr, FormatIpAddressByFamily) {
  IpAddress a{};
  a.Family = IPADDR_FAMILY_V4;
  const uint8_t bytes[4] = {192, 168, 0, 7};
  memcpy(a.Address, bytes, 4);
  EXPECT_STREQ(FormatIpAddress(nullptr, 0, &a), "192.168.0.7");
  // Family 0 and the unknown family 3 both give empty text, and the caller's "old" is overwritten
  // with it.
  a.Family = 0;
  char out[16] = "old";
  EXPECT_STREQ(FormatIpAddress(out, sizeof out, &a), "");
  EXPECT_STREQ(out, "");
  a.Family = 3;
  EXPECT_STREQ(FormatIpAddress(nullptr, 0, &a), "");
  EXPECT_STREQ(FormatIpv4(nullptr, 0, V4(255, 255, 255, 255)), "255.255.255.255");
  char small[8];
  EXPECT_STREQ(FormatIpv4(small, sizeof small, V4(10, 20, 30, 40)), "10.20.3");
}

// Each pair of cases sits on a range edge: 169.253 falls just outside 169.254/16, 172.15 and
// 172.32 outside 172.16/12, 192.0.3 outside 192.0.2/24, and 198.20 outside 198.18/15. 100.64 is
// not local, a first octet of 224 or above is, and 223 is not.
TEST(NetAddr, LocalIpv4Ranges) {
  struct Case {
    uint32_t ip;
    int local;
  } cases[] = {
      {V4(0, 1, 2, 3), 1},       {V4(10, 0, 0, 1), 1},       {V4(127, 0, 0, 1), 1},
      {V4(169, 254, 9, 9), 1},   {V4(169, 253, 0, 1), 0},    {V4(172, 16, 0, 0), 1},
      {V4(172, 31, 255, 255), 1}, {V4(172, 32, 0, 1), 0},    {V4(172, 15, 255, 255), 0},
      {V4(192, 0, 2, 200), 1},   {V4(192, 0, 3, 1), 0},      {V4(192, 88, 99, 1), 1},
      {V4(192, 168, 44, 1), 1},  {V4(192, 169, 0, 1), 0},    {V4(198, 18, 0, 1), 1},
      {V4(198, 19, 0, 1), 1},    {V4(198, 20, 0, 1), 0},     {V4(100, 64, 0, 1), 0},
      {V4(224, 0, 0, 1), 1},     {V4(239, 255, 255, 255), 1}, {V4(255, 255, 255, 255), 1},
      {V4(8, 8, 8, 8), 0},       {V4(223, 255, 255, 255), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLocalIpv4(c.ip), c.local) << FormatIpv4(nullptr, 0, c.ip);
    IpAddress a{};
    a.Family = IPADDR_FAMILY_V4;
    // Copies the integer's bytes as they lie in memory, so IsLocalAddress sees the same value that
    // IsLocalIpv4 was given.
    memcpy(a.Address, &c.ip, 4);
    EXPECT_EQ(IsLocalAddress(&a), c.local);
  }
}

// fd00 counts as local but fc00 does not, fe80 through febf do but fec0 does not, and ::1 does
// while :: and ff02 do not.
TEST(NetAddr, LocalIpv6Ranges) {
  struct Case {
    std::vector<uint16_t> groups;
    int local;
  } cases[] = {
      {{0xfd00, 0, 0, 0, 0, 0, 0, 1}, 1}, {{0xfdff, 1, 0, 0, 0, 0, 0, 1}, 1},
      {{0xfc00, 0, 0, 0, 0, 0, 0, 1}, 0}, {{0xff02, 0, 0, 0, 0, 0, 0, 1}, 0},
      {{0xfe80, 0, 0, 0, 0, 0, 0, 1}, 1}, {{0xfebf, 0, 0, 0, 0, 0, 0, 1}, 1},
      {{0xfec0, 0, 0, 0, 0, 0, 0, 1}, 0}, {{0, 0, 0, 0, 0, 0, 0, 1}, 1},
      {{0, 0, 0, 0, 0, 0, 0, 0}, 0},      {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, 0},
  };
  for (const Case& c : cases) {
    IpAddress a = V6(c.groups);
    EXPECT_EQ(IsLocalIpv6(a.Address), c.local) << FormatIpAddress(nullptr, 0, &a);
    EXPECT_EQ(IsLocalAddress(&a), c.local);
  }
  IpAddress none{};
  // An all-zero IpAddress with no family is never local.
  EXPECT_EQ(IsLocalAddress(&none), 0);
}

TEST(NetAddr, Equality) {
  IpAddress a = V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 3), b = a;
  EXPECT_EQ(IpAddressEqual(&a, &b), 1);
  // For IPv6 a different scope id alone makes two addresses unequal.
  b.ScopeId = 4;
  EXPECT_EQ(IpAddressEqual(&a, &b), 0);
  b = a;
  b.Address[15] = 2;
  EXPECT_EQ(IpAddressEqual(&a, &b), 0);
  // IPv4 compares the first four bytes only.
  IpAddress c{}, d{};
  c.Family = d.Family = IPADDR_FAMILY_V4;
  c.Address[0] = d.Address[0] = 10;
  d.Address[9] = 1;
  d.ScopeId = 7;
  EXPECT_EQ(IpAddressEqual(&c, &d), 1);
  d.Family = IPADDR_FAMILY_V6;
  EXPECT_EQ(IpAddressEqual(&c, &d), 0);
  IpAddress e{}, f{};
  EXPECT_EQ(IpAddressEqual(&e, &f), 0);  // no family: never equal
  EXPECT_EQ(IpAddressEqual(&c, nullptr), 0);
}

TEST(NetAddr, UrlDecode) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a+b%41%4a%zz%4", "a bAJ%zz%4"},
      {"%", "%"},
      {"100%", "100%"},
      {"%2541", "%41"},      // a decoded "%" is not decoded again
      {"x%00y", "x"},        // a decoded zero ends the text
      {"%e4%C4", "\xe4\xc4"},
      {"", ""},
  };
  // UrlDecode rewrites the string in place. A "%" followed by non-hex digits, or cut off by the
  // end of the text, stays as written.
  for (const Case& c : cases) {
    std::string buf = c.in;
    UrlDecode(buf.data());
    EXPECT_STREQ(buf.c_str(), c.out) << c.in;
  }
}

TEST(NetAddr, HexEncodeAndDecode) {
  char text[8];
  const uint8_t bytes[] = {0x00, 0xff};
  // Returns the number of characters written, two per byte, and also writes a terminator.
  EXPECT_EQ(HexEncode(text, bytes, 2), 4);
  EXPECT_STREQ(text, "00ff");
  EXPECT_EQ(HexEncode(text, bytes, 0), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(HexEncode(text, bytes, -3), 0);

  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"01 ab\tFF", {0x01, 0xab, 0xff}},
      {"abc", {0xab, 0xc0}},
      {"", {}},
      {" \t ", {}},
      {"A", {0xa0}},
  };
  // Blanks and tabs between digits are skipped. A lone last digit fills the high nibble, so "abc"
  // gives ab c0. The 0x55 left at out[n] shows that only n bytes were written.
  for (const Case& c : cases) {
    uint8_t out[8];
    memset(out, 0x55, sizeof out);
    const int n = HexDecode(out, c.text);
    ASSERT_EQ(n, static_cast<int>(c.bytes.size())) << c.text;
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.text;
    EXPECT_EQ(out[n], 0x55) << "wrote past the result: " << c.text;
  }
  EXPECT_EQ(HexNibbleValue('7'), 7);
  EXPECT_EQ(HexNibbleValue('f'), 15);
  EXPECT_EQ(HexNibbleValue('C'), 12);
  // Any non-hex character, including a byte above 0x7f, gives 0.
  EXPECT_EQ(HexNibbleValue('g'), 0);
  EXPECT_EQ(HexNibbleValue('\xe4'), 0);
}

TEST(NetAddr, SlashesToBackslashes) {
  std::string s = "/fax.out//a.tif";
  // Each slash becomes one backslash, so "//" stays doubled. The return value points at the
  // terminating zero.
  char* end = SlashesToBackslashes(s.data());
  EXPECT_STREQ(s.c_str(), "\\fax.out\\\\a.tif");
  EXPECT_EQ(end, s.data() + s.size());
}
