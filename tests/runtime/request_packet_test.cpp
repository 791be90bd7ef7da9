/*
 * Tests the request packet helpers: the version checks that decide which fields count, the text
 * form of the client address, and the dump written to standard error. The version checks switch
 * fields on in steps: names from 17, options from 18, and queue fields and the client address from
 * 32. Each dump test builds a packet with Filled, renders it through DumpText and searches the
 * captured text for labels or values. Every test builds its own packet, so no state is shared
 * between tests.
 */
#include "request_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Captures what the log writes to standard error.
std::string DumpText(const RequestPacket& p) {
  // Capture has to start before RequestPacketDump writes, and removing '\r' lets the expected
  // lines end in "\n" alone.
  testing::internal::CaptureStderr();
  RequestPacketDump("txpage1", &p);
  std::string text = testing::internal::GetCapturedStderr();
  std::erase(text, '\r');
  return text;
}

RequestPacket Filled(uint32_t version) {
  // Value-initialised, so every field not set below is zero or an empty string; the "#ip: " case
  // relies on ClientIp 0 and Family 0.
  RequestPacket p{};
  p.Version = version;
  strcpy(p.User, "alice");
  strcpy(p.Password, "s3cret");
  strcpy(p.Guid, "{G}");
  strcpy(p.SourceName, "Sender");
  strcpy(p.TargetName, "Empf");
  strcpy(p.Tsid, "TSID");
  strcpy(p.TargetId, "99999");
  p.Options = 0x22;
  p.ContentSize = 1234;
  // The dump prints this combined value in decimal, which the version 32 case expects as
  // 268435459.
  p.RepeatCount = REPEAT_FINISHED | 3;
  p.AuthType = 1;
  return p;
}

}  // namespace

// RequestOptions gives 0, not the stored 0x22, whenever the version has no options.
TEST(RequestPacket, VersionGates) {
  struct Case {
    uint32_t version;
    bool names, options, queue;
  } cases[] = {{0, false, false, false},  {16, false, false, false}, {17, true, false, false},
               {18, true, true, false},   {31, true, true, false},   {32, true, true, true},
               {0x40, true, true, true}};
  for (const Case& c : cases) {
    RequestPacket p{};
    p.Version = c.version;
    p.Options = 0x22;
    EXPECT_EQ(RequestHasNames(&p), c.names) << c.version;
    EXPECT_EQ(RequestHasOptions(&p), c.options) << c.version;
    EXPECT_EQ(RequestHasQueueFields(&p), c.queue) << c.version;
    EXPECT_EQ(RequestOptions(&p), c.options ? 0x22u : 0u) << c.version;
  }
}

TEST(RequestPacket, ClientAddressText) {
  RequestPacket p{};
  char out[64];
  struct Case {
    uint32_t version;
    uint32_t ip;
    int family;
    const char* text;
  } cases[] = {
      {32, 0x0700A8C0, 1, "192.168.0.7"},  // ClientIp wins over the record
      {16, 0, 1, ""},                      // no address before version 32
      {31, 0, 1, ""},
      {32, 0, 1, "10.1.2.3"},
      {32, 0, 2, "[fe80::1%3]"},
      {32, 0, 0, ""},
  };
  for (const Case& c : cases) {
    // Reset for each case, so the address bytes of the case before cannot carry over.
    p = RequestPacket{};
    p.Version = c.version;
    p.ClientIp = c.ip;
    p.ClientAddress.Family = c.family;
    if (c.family == 1) {
      const uint8_t b[4] = {10, 1, 2, 3};
      memcpy(p.ClientAddress.Address, b, 4);
    } else if (c.family == 2) {
      p.ClientAddress.Address[0] = 0xfe;
      p.ClientAddress.Address[1] = 0x80;
      p.ClientAddress.Address[15] = 1;
      p.ClientAddress.ScopeId = 3;
    }
    EXPECT_STREQ(RequestClientAddressText(&p, out, sizeof out), c.text) << c.version;
  }
}

TEST(RequestPacket, DumpHidesThePassword) {
  const std::string text = DumpText(Filled(32));
  EXPECT_NE(text.find("#pass: ***"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

// The version is printed in hex, so 32 shows as 20 and 16 as 10.
TEST(RequestPacket, DumpFollowsTheVersion) {
  struct Case {
    uint32_t version;
    const char* line;
    bool present;
  } cases[] = {
      {32, "#version: 20\n", true},
      {16, "#version: 10\n", true},
      {16, "#options:", false},
      {16, "#guid:", false},
      {16, "#source name:", false},
      {17, "#guid: {G}\n", true},
      {17, "#options:", false},
      {18, "#options: 0x00000022\n", true},
      {18, "#RepeatCount:", false},
      {32, "#RepeatCount: 268435459\n", true},
      {32, "#tsid: TSID\n", true},
      {32, "#authType: 1\n", true},
      {32, "#content size: 1234 bytes\n", true},
      {32, "#ip: \n", true},   // no address at all: an empty text
      {18, "#ip:", false},      // before version 32: no line
      {32, "txpage1: request packet info:\n", true},
  };
  for (const Case& c : cases) {
    const std::string text = DumpText(Filled(c.version));
    EXPECT_EQ(text.find(c.line) != std::string::npos, c.present) << c.version << " " << c.line;
  }
}

TEST(RequestPacket, DumpOrder) {
  RequestPacket p = Filled(32);
  p.ClientIp = 0x0100007F;
  const std::string text = DumpText(p);
  const char* order[] = {"request packet info:", "#version:", "#client:", "#client id:", "#user:",
                         "#pass:", "#email:", "#ip: 127.0.0.1", "#content type:", "#content size:",
                         "#options:", "#guid:", "#source id:", "#source name:", "#target id:",
                         "#target name:", "#RepeatCount:", "#RepeatMax:", "#RepeatAfter:",
                         "#tsid:", "#clip:", "#authType:", "#iwa_sid:", "#iwa_name:",
                         "#iwa_domain:"};
  // Each search starts where the previous label was found, so every label must come after the one
  // before it.
  size_t at = 0;
  for (const char* label : order) {
    const size_t pos = text.find(label, at);
    ASSERT_NE(pos, std::string::npos) << label;
    at = pos;
  }
}

TEST(RequestPacket, DumpReadsAFullFieldNoFurther) {
  RequestPacket p = Filled(32);
  // With no terminator, the expected line of exactly 40 'g' shows that the dump stops at the end
  // of the field and does not read on into Options.
  memset(p.Guid, 'g', sizeof p.Guid);  // no terminator; Options follows
  const std::string text = DumpText(p);
  EXPECT_NE(text.find("#guid: " + std::string(40, 'g') + "\n"), std::string::npos);
}
