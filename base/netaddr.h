// Network address helpers: the client address record IpAddress and its text
// forms, local-address classification, address equality, URL decoding,
// slash conversion and hexadecimal encoding.
#pragma once
#include <cstdint>

// A client address as the host hands it over inside a request packet
// (24 bytes, fixed layout).
struct IpAddress {
  int32_t Family;       // 1 IPv4, 2 IPv6, anything else: no address
  uint8_t Address[16];  // network order; IPv4 fills the first 4 bytes
  uint32_t ScopeId;     // IPv6 zone id, 0 when none
};
static_assert(sizeof(IpAddress) == 24);
static_assert(__builtin_offsetof(IpAddress, Address) == 4);
static_assert(__builtin_offsetof(IpAddress, ScopeId) == 20);

constexpr int32_t IPADDR_FAMILY_V4 = 1;
constexpr int32_t IPADDR_FAMILY_V6 = 2;

// Text of an address: family 1 as FormatIpv4, family 2 as FormatIpv6, any
// other family gives "" (out, when given with size > 0, is emptied). Without
// out the text lands in a per-thread buffer valid until the next such call.
const char* FormatIpAddress(char* out, int size, const IpAddress* addr);

// "a.b.c.d" of a bare IPv4 value whose lowest byte is the first octet. Without
// out: a per-thread 16-byte buffer.
const char* FormatIpv4(char* out, int size, uint32_t ipv4);

// Bracketed IPv6 text ("[2001:db8::1]", "[fe80::1%3]", "[::ffff:10.1.2.3]"):
// lower-case groups without leading zeros, the first longest zero run written
// as "::", embedded IPv4 forms dotted. NULL when addr16 is NULL. Without out:
// a per-thread 64-byte buffer. The text is cut to fit size.
const char* FormatIpv6(char* out, int size, const uint8_t* addr16, uint32_t scope);

// 1 when the address is local, private, reserved or multicast (family 1 and 2),
// else 0.
int IsLocalAddress(const IpAddress* addr);
// 1 for 0/8, 10/8, 127/8, 169.254/16, 172.16/12, 192.0.2/24, 192.88.99/24,
// 192.168/16, 198.18/15, 224/4 and 240/4; ipv4 has its first octet lowest.
int IsLocalIpv4(uint32_t ipv4);
// 1 for fd00::/8, fe80::/10 and ::1.
int IsLocalIpv6(const uint8_t* addr16);

// 1 when both are given, of one family and equal (IPv4: 4 bytes; IPv6: 16
// bytes and the scope id); any other family gives 0.
int IpAddressEqual(const IpAddress* a, const IpAddress* b);

// Decodes "+" and "%hh" in place; a "%" without two hex digits stays.
void UrlDecode(char* text);

// Turns every "/" into "\" in place; returns the terminating zero.
char* SlashesToBackslashes(char* text);

// Writes two lower-case hex digits per byte and a terminating zero into dst
// (2 * len + 1 bytes); returns 2 * len, or 0 (writing "") when len <= 0.
int HexEncode(char* dst, const void* data, int len);

// Decodes hex digits two per byte, skipping blanks and tabs; an odd last
// digit gives a byte with low nibble 0. Returns the number of bytes written
// ((digits + 1) / 2); dst must hold that many.
int HexDecode(uint8_t* dst, const char* text);

// 0..15 for a hex digit of either case, 0 for any other character.
int HexNibbleValue(char ch);

// Version of the HTTP Server API library: 0 when it cannot be loaded. That
// library is a Windows service, so here the answer is always 0.
int HttpApiVersion();
