// The host's requests: DialogContext.SubmitRequest (a plug-in has the host
// run another plug-in with a packet, as pagejobs does for every due queue
// row) and requests of network clients.
//
// Trust: option 0x100 (run a queued job now) is honoured only on packets the
// host itself accepted through SubmitRequest. A network client's packet is
// zeroed before it is filled and loses 0x100; a submitted packet gets it.
#pragma once
#include <string>
#include <vector>

#include "host_interface.h"
#include "host_plugin.h"
#include "request_packet.h"

// Makes a loaded plug-in known to SubmitRequest under a file name
// ("txpage.kvd"); an empty name takes the file name of plugin->path.
void HostRequestsRegister(HostPlugin* plugin, const std::string& fileName = "");
// Forgets every registered plug-in (no request may still run).
void HostRequestsUnregisterAll();

// What became of one request.
struct HostRequestReport {
  std::string plugin;         // file name the request named
  std::string origin;         // SubmitRequest's origin, or the client's address text
  bool submitted = false;     // through SubmitRequest (else a network client's)
  bool started = true;        // false: dropped by HostRequestsStop before it had a line
  RequestPacket packet{};     // the packet as Start left it (reply pointers cleared)
  std::string response;       // reply text (ResponseData, bounded by ResponseSize)
  std::string responseType;
  std::vector<std::string> transcript;
  int32_t formerStatus = -1;  // the status the queue job showed before its claim; -1 unknown
};

// How many submitted requests run at once, like the lines of a real host: a
// queue pass over hundreds of due jobs then does not hold a fax page set of
// each in memory together. Further requests wait for a line in turn.
constexpr int kHostRequestLines = 16;
// How many submitted requests may wait for a line besides those on one, so
// that a line that comes free has its next request at once. SubmitRequest
// refuses a request beyond lines and waiting room: a queue pass then takes
// no more of a burst than this worker works soon (the rest stays due for
// every worker), and a worker's request threads stay at most
// kHostRequestLines + kHostRequestWaiting however long the queue.
constexpr int kHostRequestWaiting = 4;

// DialogContext.SubmitRequest: takes over packet (host memory of the calling
// dialog), adds option 0x100 and runs the named plug-in's Start with it on a
// new thread, as a new dialog on the caller's database and clock, once one of
// the kHostRequestLines is free. The packet is freed once Start has returned.
// Result 1 when the request was accepted, 0 when it was refused (no calling
// dialog, unknown plug-in, no room: every line busy and the waiting room
// full, or its thread cannot be made); a refused request holds nothing, and
// pagejobs gives its job back.
int HostSubmitRequest(const char* origin, const char* pluginFile, RequestPacket* packet);
// How many more requests SubmitRequest accepts now (0 or more).
int HostRequestsRoom();

// Waits until every request started by SubmitRequest has ended and hands
// over their reports (in the order they ended), clearing the list.
std::vector<HostRequestReport> HostRequestsWait();
// The host is stopping: submitted requests still waiting for a line are
// not run; they end at once with reports whose started is false (their
// packets as submitted), so that the caller can give their jobs back.
// Requests that hold a line run to their end.
void HostRequestsStop();
// How many submitted requests have not ended yet (waiting for a line or
// running).
int HostRequestsPending();
// The reports of the requests that have ended so far, without waiting.
std::vector<HostRequestReport> HostRequestsTakeFinished();

// Runs a network client's request on a new thread and waits for it: the
// packet is zeroed, filled from fields, loses option 0x100, and carries the
// client's address (ClientIp for IPv4, ClientAddress always).
HostRequestReport HostRunClientRequest(HostPlugin* plugin, const RequestPacket& fields,
                                       const IpAddress& client, const HostCallSetup& setup,
                                       HostDb* db);

// Sets one packet field from a text, by its name as the scenario files write
// it ("Version", "TargetId", "Options", "RepeatCount", "AuthType", "Guid"
// ..., any case); numbers in decimal or with "0x" in hex. 1 when set, 0 for an unknown
// field or a bad number. Texts are cut to the field's width.
int HostRequestSetField(RequestPacket* packet, const std::string& name, const std::string& value);

// Parses "192.168.0.7" or "fe80::1%3" (brackets allowed) into an IpAddress.
// 1 on success.
int HostParseClientAddress(const std::string& text, IpAddress* out);
