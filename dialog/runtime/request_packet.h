// The request packet: the fixed, versioned record with which a network
// client's request (or a queued fax job) reaches a dialog plug-in through
// DialogContext.Request. The record is exchanged with the host as raw memory,
// so every field keeps its place; the offsets in the comments are those of
// the 32-bit layout (checked under __i386__); on x86-64 a pointer takes 8
// bytes, so the offsets behind ContentData differ.
//
// This header needs nothing but the base library's IpAddress, so plug-ins
// that do not link the dialog runtime (pagejobs) can use it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "netaddr.h"

// Version pagejobs writes into the packets it builds.
constexpr uint32_t kRequestPacketVersion = 32;

struct RequestPacket {
  uint32_t Version;          // 0     layout version
  uint32_t ProgressCount;    // 4     incremented by the plug-in at each stage
  int32_t Status;            // 8     JobwireStatus written by the plug-in
  void* ContentData;         // 12    document bytes or NULL
  uint32_t ContentSize;      // 16
  char ContentType[128];     // 20
  char SourceId[128];        // 148
  char TargetId[128];        // 276
  char User[64];             // 404
  char Password[64];         // 468
  char Email[128];           // 532   addresses separated by "," or ";"
  char Client[128];          // 660   the client program's name
  char ClientId[128];        // 788
  uint32_t ClientIp;         // 916   IPv4, first octet lowest; 0 = not set
  char SourceName[128];      // 920   version 17 and later
  char TargetName[128];      // 1048  version 17 and later
  char Guid[40];             // 1176  version 17 and later
  uint32_t Options;          // 1216  version 18 and later: REQOPT_* bits
  uint32_t RepeatAfter;      // 1220  version 32 and later: minutes between tries
  uint32_t RepeatMax;        // 1224  version 32 and later
  uint32_t RepeatCount;      // 1228  version 32 and later: tries; REPEAT_FINISHED bit
  char Tsid[128];            // 1232
  char Clip[128];            // 1360
  IpAddress ClientAddress;   // 1488  version 32 and later; used when ClientIp is 0
  int32_t AuthType;          // 1512  version 32 and later: 1 account table, 2 directory
  char IwaName[64];          // 1516  version 32 and later
  char IwaDomain[64];        // 1580  version 32 and later
  char IwaSid[64];           // 1644  version 32 and later
  uint8_t Unused1708[128];   // 1708  not used by the plug-ins
  char* ResponseData;        // 1836  reply text, host memory (HostStrDup)
  uint32_t ResponseSize;     // 1840  length of the reply including its zero
  const char* ResponseType;  // 1844  constant text of the plug-in
};

#if defined(__i386__)
#define KOVA_ASSERT_PACKET(field, off) \
  static_assert(offsetof(RequestPacket, field) == (off), #field " must lie at " #off)
KOVA_ASSERT_PACKET(Version, 0);
KOVA_ASSERT_PACKET(ProgressCount, 4);
KOVA_ASSERT_PACKET(Status, 8);
KOVA_ASSERT_PACKET(ContentData, 12);
KOVA_ASSERT_PACKET(ContentSize, 16);
KOVA_ASSERT_PACKET(ContentType, 20);
KOVA_ASSERT_PACKET(SourceId, 148);
KOVA_ASSERT_PACKET(TargetId, 276);
KOVA_ASSERT_PACKET(User, 404);
KOVA_ASSERT_PACKET(Password, 468);
KOVA_ASSERT_PACKET(Email, 532);
KOVA_ASSERT_PACKET(Client, 660);
KOVA_ASSERT_PACKET(ClientId, 788);
KOVA_ASSERT_PACKET(ClientIp, 916);
KOVA_ASSERT_PACKET(SourceName, 920);
KOVA_ASSERT_PACKET(TargetName, 1048);
KOVA_ASSERT_PACKET(Guid, 1176);
KOVA_ASSERT_PACKET(Options, 1216);
KOVA_ASSERT_PACKET(RepeatAfter, 1220);
KOVA_ASSERT_PACKET(RepeatMax, 1224);
KOVA_ASSERT_PACKET(RepeatCount, 1228);
KOVA_ASSERT_PACKET(Tsid, 1232);
KOVA_ASSERT_PACKET(Clip, 1360);
KOVA_ASSERT_PACKET(ClientAddress, 1488);
KOVA_ASSERT_PACKET(AuthType, 1512);
KOVA_ASSERT_PACKET(IwaName, 1516);
KOVA_ASSERT_PACKET(IwaDomain, 1580);
KOVA_ASSERT_PACKET(IwaSid, 1644);
KOVA_ASSERT_PACKET(Unused1708, 1708);
KOVA_ASSERT_PACKET(ResponseData, 1836);
KOVA_ASSERT_PACKET(ResponseSize, 1840);
KOVA_ASSERT_PACKET(ResponseType, 1844);
#undef KOVA_ASSERT_PACKET
static_assert(sizeof(RequestPacket) == 1848);
#else
static_assert(sizeof(RequestPacket) == 1872);
#endif
constexpr uint32_t kRequestPacketSize = uint32_t(sizeof(RequestPacket));

// Bits of RequestPacket.Options (read only from version 18 on).
enum : uint32_t {
  REQOPT_SUCCESS_MAIL = 0x2,       // client: success mail wanted
  REQOPT_FAILURE_MAIL = 0x4,       // client: failure mail on every failed try
  REQOPT_RETRY_FOLLOWS = 0x8,      // txpage: a further try of the queued job follows
  REQOPT_LAST_TRY = 0x10,          // txpage: this was the last try
  REQOPT_QUEUE = 0x20,             // client: queue the job (version 32 on)
  REQOPT_FAILURE_MAIL_LAST = 0x40, // client: failure mail only after the last try
  REQOPT_CLEARED_BY_QUEUE = 0x80,  // cleared when a queue row becomes a packet
  REQOPT_RUN_NOW = 0x100,          // run the queued job with this GUID now; only
                                   // honoured on packets the host itself submitted
  REQOPT_CANCEL = 0x200,           // cancel the queued job with this GUID
};

// Bit of RequestPacket.RepeatCount (and of the queue's [repeat_count]): the
// job is finished; the count of tries stays in the bits below.
constexpr uint32_t REPEAT_FINISHED = 0x10000000;

// Version gates of the plug-ins' reads.
// SourceName, TargetName and Guid are read from version 17 on.
inline bool RequestHasNames(const RequestPacket* p) { return p->Version > 16; }
// Options are read from version 18 on.
inline bool RequestHasOptions(const RequestPacket* p) { return p->Version > 17; }
// RepeatAfter/Max/Count, ClientAddress, AuthType and the account texts are
// read from version 32 on.
inline bool RequestHasQueueFields(const RequestPacket* p) { return p->Version > 31; }
// Options as the mail rules see them: 0 (every mail goes out) before
// version 18.
inline uint32_t RequestOptions(const RequestPacket* p) {
  return RequestHasOptions(p) ? p->Options : 0;
}

// Client address text: ClientIp dotted when it is not 0, else (version 32
// on) ClientAddress as FormatIpAddress gives it, else "". Writes into out
// (size > 0) and returns it.
const char* RequestClientAddressText(const RequestPacket* p, char* out, int size);

// Writes the packet to the log, one line each, headed "<name>: request
// packet info:"; the password is shown as "***". Lines of later versions
// appear only when the packet's version has them.
void RequestPacketDump(const char* dialogName, const RequestPacket* p);
