/*
 * Turns the 24-byte IpAddress record into text, classifies and compares addresses, and decodes URL
 * and hex text. FormatIpAddress dispatches on Family to FormatIpv4 or FormatIpv6. Those build the
 * full text as a std::string through Dotted or Ipv6Text, then cut it into the caller's buffer, or
 * into this thread's buffer when out is null. The local-address tests and the equality test read
 * the record the same way: IPv4 from its first 4 bytes, IPv6 from all 16.
 */
#include "netaddr.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

thread_local char gIpv4Text[16];
thread_local char gIpv6Text[64];
const char kEmpty[1] = "";

// Copies text into out, cut to size - 1 characters.
void CopyCut(char* out, int size, const std::string& text) {
  if (size <= 0) return;
  size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size() : size - 1;
  memcpy(out, text.data(), n);
  out[n] = 0;
}

std::string Dotted(const uint8_t* b) {
  char buf[16];
  snprintf(buf, sizeof buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return buf;
}

std::string Ipv6Text(const uint8_t* a, uint32_t scope) {
  static const uint8_t kZero[12] = {};
  // An IPv4-mapped address (ten zero bytes, then ff ff) prints dotted; these two dotted forms
  // leave the scope out.
  if (memcmp(a, kZero, 10) == 0 && a[10] == 0xff && a[11] == 0xff)
    return "[::ffff:" + Dotted(a + 12) + "]";
  uint32_t low = (uint32_t(a[12]) << 24) | (a[13] << 16) | (a[14] << 8) | a[15];
  // The all-zero address and ::1 have low below 2, so they go on to the hex path and come out as
  // "[::]" and "[::1]".
  if (memcmp(a, kZero, 12) == 0 && low >= 2) return "[::" + Dotted(a + 12) + "]";

  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (a[2 * i] << 8) | a[2 * i + 1];
  int bestStart = -1, bestLen = 0;
  // Strict > keeps the first of equally long zero runs; a run of a single zero group also counts.
  for (int i = 0; i < 8; ++i) {
    int len = 0;
    while (i + len < 8 && groups[i + len] == 0) ++len;
    if (len > bestLen) bestStart = i, bestLen = len;
  }
  std::string text = "[";
  char hex[8];
  for (int i = 0; i < 8;) {
    if (i == bestStart) {
      text += "::";
      i += bestLen;
      continue;
    }
    // No colon goes before the group right after "::", which already ends in one. So
    // 2001:db8:0:0:0:0:0:1 gives "[2001:db8::1]".
    if (i > 0 && i != bestStart + bestLen) text += ':';
    snprintf(hex, sizeof hex, "%x", groups[i]);
    text += hex;
    ++i;
  }
  if (scope != 0) text += "%" + std::to_string(scope);
  return text + "]";
}

}  // namespace

const char* FormatIpv4(char* out, int size, uint32_t ipv4) {
  if (!out) out = gIpv4Text, size = sizeof gIpv4Text;
  const uint8_t b[4] = {uint8_t(ipv4), uint8_t(ipv4 >> 8), uint8_t(ipv4 >> 16), uint8_t(ipv4 >> 24)};
  CopyCut(out, size, Dotted(b));
  return out;
}

const char* FormatIpv6(char* out, int size, const uint8_t* addr16, uint32_t scope) {
  if (!addr16) return nullptr;
  if (!out) out = gIpv6Text, size = sizeof gIpv6Text;
  CopyCut(out, size, Ipv6Text(addr16, scope));
  return out;
}

const char* FormatIpAddress(char* out, int size, const IpAddress* addr) {
  if (addr && addr->Family == IPADDR_FAMILY_V4) {
    uint32_t v;
    memcpy(&v, addr->Address, 4);  // network-order bytes read little-endian
    return FormatIpv4(out, size, v);
  }
  if (addr && addr->Family == IPADDR_FAMILY_V6)
    return FormatIpv6(out, size, addr->Address, addr->ScopeId);
  // A null addr or an unknown family never touches the per-thread buffers; kEmpty is returned even
  // when out is given.
  if (out && size > 0) out[0] = 0;
  return kEmpty;
}

int IsLocalIpv4(uint32_t ipv4) {
  const uint32_t v = ((ipv4 & 0xff) << 24) | (((ipv4 >> 8) & 0xff) << 16) |
                     (((ipv4 >> 16) & 0xff) << 8) | ((ipv4 >> 24) & 0xff);
  struct Net { uint32_t base; int bits; };
  static const Net kNets[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x7F000000, 8},  {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000200, 24}, {0xC0586300, 24}, {0xC0A80000, 16},
      {0xC6120000, 15}, {0xE0000000, 4},  {0xF0000000, 4},
  };
  for (const Net& n : kNets) {
    // Every prefix in kNets is 4 to 24 bits long, so the shift stays below 32.
    const uint32_t mask = ~uint32_t(0) << (32 - n.bits);
    if ((v & mask) == n.base) return 1;
  }
  return 0;
}

int IsLocalIpv6(const uint8_t* a) {
  if (!a) return 0;
  if (a[0] == 0xfd) return 1;
  // For fe80::/10, the top two bits of the second byte must be 10.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return 1;
  static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return memcmp(a, kLoopback, 16) == 0 ? 1 : 0;
}

int IsLocalAddress(const IpAddress* addr) {
  if (!addr) return 0;
  if (addr->Family == IPADDR_FAMILY_V4) {
    uint32_t v;
    memcpy(&v, addr->Address, 4);
    return IsLocalIpv4(v);
  }
  if (addr->Family == IPADDR_FAMILY_V6) return IsLocalIpv6(addr->Address);
  return 0;
}

int IpAddressEqual(const IpAddress* a, const IpAddress* b) {
  if (!a || !b || a->Family != b->Family) return 0;
  // Only the first 4 bytes count for IPv4, so the rest of Address and ScopeId may differ.
  if (a->Family == IPADDR_FAMILY_V4) return memcmp(a->Address, b->Address, 4) == 0 ? 1 : 0;
  if (a->Family == IPADDR_FAMILY_V6)
    return memcmp(a->Address, b->Address, 16) == 0 && a->ScopeId == b->ScopeId ? 1 : 0;
  return 0;
}

namespace {
bool IsHexDigit(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}
}  // namespace

int HexNibbleValue(char ch) {
  const unsigned char u = static_cast<unsigned char>(ch);
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return 0;
}

void UrlDecode(char* text) {
  if (!text) return;
  char* out = text;
  for (const char* in = text; *in;) {
    if (*in == '+') {
      *out++ = ' ';
      ++in;
    } else if (*in == '%' && IsHexDigit(in[1]) && IsHexDigit(in[2])) {
      *out++ = static_cast<char>(HexNibbleValue(in[1]) * 16 + HexNibbleValue(in[2]));
      in += 3;
    } else {
      *out++ = *in++;
    }
  }
  *out = 0;
}

char* SlashesToBackslashes(char* text) {
  if (!text) return nullptr;
  for (; *text; ++text)
    if (*text == '/') *text = '\\';
  return text;
}

// {0xAB, 0x01} gives "ab01" and returns 4.
int HexEncode(char* dst, const void* data, int len) {
  static const char kDigits[] = "0123456789abcdef";
  if (len <= 0) {
    dst[0] = 0;
    return 0;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  for (int i = 0; i < len; ++i) {
    dst[2 * i] = kDigits[p[i] >> 4];
    dst[2 * i + 1] = kDigits[p[i] & 15];
  }
  dst[2 * len] = 0;
  return 2 * len;
}

int HexDecode(uint8_t* dst, const char* text) {
  int digits = 0;
  for (; text && *text; ++text) {
    if (*text == ' ' || *text == '\t') continue;
    // A character that is not a hex digit still fills a nibble, as 0. "a b1" yields {0xab, 0x10}
    // and returns 2.
    const int v = HexNibbleValue(*text);
    if (digits % 2 == 0)
      dst[digits / 2] = static_cast<uint8_t>(v << 4);
    else
      dst[digits / 2] |= static_cast<uint8_t>(v);
    ++digits;
  }
  return (digits + 1) / 2;
}

int HttpApiVersion() { return 0; }
