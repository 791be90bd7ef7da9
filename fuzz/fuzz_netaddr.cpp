// Address texts, URL and hex decoding and the packet's quote sanitiser on
// arbitrary bytes: every result stays inside its buffer and keeps its
// promised length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jobwire_util.h"
#include "netaddr.h"
#include "request_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(IpAddress) + 1) return 0;
  IpAddress addr;
  memcpy(&addr, data, sizeof addr);
  const int outSize = data[sizeof addr] % 72;
  std::vector<char> out(outSize + 1, '\x7f');
  FormatIpAddress(out.data(), outSize, &addr);
  if (outSize > 0 && !memchr(out.data(), 0, outSize)) abort();
  if (out[outSize] != '\x7f') abort();  // nothing written past size
  const char* text = FormatIpAddress(nullptr, 0, &addr);
  if (strlen(text) >= 64) abort();

  std::string rest(reinterpret_cast<const char*>(data) + sizeof addr + 1, size - sizeof addr - 1);
  std::string decoded = rest.c_str();
  UrlDecode(decoded.data());
  if (strlen(decoded.c_str()) > strlen(rest.c_str())) abort();

  const size_t len = strlen(rest.c_str());
  std::vector<uint8_t> bytes((len + 1) / 2 + 1, 0xEE);
  const int n = HexDecode(bytes.data(), rest.c_str());
  if (n < 0 || static_cast<size_t>(n) > (len + 1) / 2 || bytes.back() != 0xEE) abort();

  RequestPacket p;
  memset(&p, 0, sizeof p);
  memcpy(&p, rest.data(), rest.size() < sizeof p ? rest.size() : sizeof p);
  const uint32_t options = p.Options;
  JobwireQuoteFields(&p);
  if (p.Options != options) abort();  // fields are quoted inside their widths
  return 0;
}
