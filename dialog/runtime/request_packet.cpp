#include "request_packet.h"

#include <cstdio>

#include "log.h"

const char* RequestClientAddressText(const RequestPacket* p, char* out, int size) {
  if (!out || size <= 0) return "";
  out[0] = 0;
  if (p->ClientIp != 0)
    FormatIpv4(out, size, p->ClientIp);
  else if (RequestHasQueueFields(p))
    FormatIpAddress(out, size, &p->ClientAddress);
  return out;
}

// Each text is printed with its field's width as bound, so a client that
// filled a field to the brim cannot make the dump read past it.
#define FIELD(f) static_cast<int>(sizeof p->f), p->f

void RequestPacketDump(const char* dialogName, const RequestPacket* p) {
  Log("%s: request packet info:", dialogName);
  Log("#version: %02x", p->Version);
  Log("#client: %.*s", FIELD(Client));
  Log("#client id: %.*s", FIELD(ClientId));
  Log("#user: %.*s", FIELD(User));
  Log("#pass: ***");  // never the password itself
  Log("#email: %.*s", FIELD(Email));
  char ip[64];
  // From version 32 on the line is there also when the packet holds no
  // address (then with an empty text).
  if (*RequestClientAddressText(p, ip, sizeof ip) || RequestHasQueueFields(p)) Log("#ip: %s", ip);
  Log("#content type: %.*s", FIELD(ContentType));
  Log("#content size: %d bytes", static_cast<int>(p->ContentSize));
  if (RequestHasOptions(p)) Log("#options: 0x%08x", p->Options);
  if (RequestHasNames(p)) Log("#guid: %.*s", FIELD(Guid));
  Log("#source id: %.*s", FIELD(SourceId));
  if (RequestHasNames(p)) Log("#source name: %.*s", FIELD(SourceName));
  Log("#target id: %.*s", FIELD(TargetId));
  if (RequestHasNames(p)) Log("#target name: %.*s", FIELD(TargetName));
  if (RequestHasQueueFields(p)) {
    Log("#RepeatCount: %d", static_cast<int>(p->RepeatCount));
    Log("#RepeatMax: %d", static_cast<int>(p->RepeatMax));
    Log("#RepeatAfter: %d", static_cast<int>(p->RepeatAfter));
    Log("#tsid: %.*s", FIELD(Tsid));
    Log("#clip: %.*s", FIELD(Clip));
    Log("#authType: %d", p->AuthType);
    Log("#iwa_sid: %.*s", FIELD(IwaSid));
    Log("#iwa_name: %.*s", FIELD(IwaName));
    Log("#iwa_domain: %.*s", FIELD(IwaDomain));
  }
}
#undef FIELD
