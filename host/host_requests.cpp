/*
 * Runs requests for plug-ins by file name, either on behalf of a dialog (SubmitRequest) or for a
 * network client. A submitted request first takes a slot under g_lock, counted in g_running, then
 * gets a detached thread that waits for one of the kHostRequestLines lines, runs Start in a new
 * dialog through RunRequest, frees the packet, drops the job hold and files its report in g_done.
 * HostRequestsWait, HostRequestsTakeFinished, HostRequestsRoom and HostRequestsPending read that
 * shared state, and HostRequestsStop releases the waiters without running them. A client request
 * runs on a thread of its own that the caller joins, outside these counts.
 */
#include "host_requests.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "host_dialog_state.h"
#include "host_jobholds.h"
#include "host_line.h"
#include "log.h"

namespace {

// Guards every g_ variable below, and both condition variables wait on it.
std::mutex g_lock;
std::condition_variable g_idle;
std::map<std::string, HostPlugin*> g_plugins;  // by file name
// Raised before the request's thread exists, so HostRequestsWait cannot return while a request is
// accepted but its thread has not started yet.
int g_running = 0;                 // submitted and not ended, waiting ones included
int g_onLine = 0;                  // of those, the ones that hold a line
std::condition_variable g_lineFree;
std::vector<HostRequestReport> g_done;
bool g_stopping = false;           // HostRequestsStop: waiting requests are not run

// "/opt/x/txpage.kvd" gives "txpage.kvd"; a path without a slash is returned whole.
std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

HostPlugin* FindPlugin(const std::string& fileName) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_plugins.find(fileName);
  return it == g_plugins.end() ? nullptr : it->second;
}

// Runs Start with packet on the calling thread as a new dialog and fills the
// report. The packet stays the caller's.
void RunRequest(HostPlugin* plugin, const HostCallSetup& setup, const HostTimeZone* zone, HostDb* db,
                RequestPacket* packet, HostRequestReport* report) {
  // The packet stays owned by the caller: RunRequest never frees it, and each caller frees it
  // after RunRequest returns.
  HostDialog* d = HostDialogCreate(setup, db);
  if (zone) d->zone = *zone;  // the submitting dialog's zone
  HostDialogBind(d);
  HostDialogHandOver(d, packet);
  HostDialogNote(d, "request %s from \"%s\"%s", report->plugin.c_str(), report->origin.c_str(),
                 report->submitted ? " (submitted)" : "");
  HostPluginCall(plugin, plugin->Start, d, "Start", nullptr);
  // The reply is read from the host's own packet (the one it handed over,
  // or the one it moved the request into), never from a pointer the plug-in
  // left in the context: that may name a copy that ended with Start.
  const RequestPacket* done = d->packet;
  // The copy keeps the status and progress, but the three pointers are cleared below, so the
  // report holds no pointer into the packet or the plug-in's memory.
  report->packet = *done;
  // strnlen stops at the first zero or at ResponseSize, so a reply with no terminator is still
  // read within its stated size.
  if (done->ResponseData && done->ResponseSize > 0)
    report->response.assign(done->ResponseData, strnlen(done->ResponseData, done->ResponseSize));
  if (done->ResponseType) report->responseType = done->ResponseType;  // before the plug-in may go
  report->packet.ResponseData = nullptr;
  report->packet.ResponseType = nullptr;
  report->packet.ContentData = nullptr;
  if (!report->response.empty())
    HostDialogNote(d, "response %s: %s", report->responseType.c_str(), report->response.c_str());
  HostDialogNote(d, "request end status %d progress %u", done->Status, done->ProgressCount);
  HostLineCarryJoinedCall(d);
  report->transcript = HostDialogTranscript(d);
  HostDialogBind(nullptr);
  HostDialogDestroy(d);
}

// With no title from GetInfo, the dialog is named after the file name.
HostCallSetup RequestSetup(const HostPlugin* plugin, const std::string& fileName) {
  HostCallSetup setup;
  setup.dialogName = plugin->title.empty() ? fileName : plugin->title;
  setup.inbound = 1;
  return setup;
}

bool ParseNumber(const std::string& text, uint32_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // A bare "0x" has only two characters and is parsed as decimal, where strtoll stops at the 'x',
  // so it is rejected.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const long long v = strtoll(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  // The range admits negative values: "-1" passes and is stored as 0xFFFFFFFF, "0x1F" gives 31,
  // and "12abc" fails because end is left on the 'a'.
  if (errno || *end || v < INT32_MIN || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Cuts the value to N-1 bytes so the field always ends in a zero; a 10-byte value in a char[8]
// keeps its first 7.
template <size_t N>
void SetText(char (&field)[N], const std::string& value) {
  const size_t n = value.size() < N - 1 ? value.size() : N - 1;
  memcpy(field, value.data(), n);
  field[n] = 0;
}

}  // namespace

void HostRequestsRegister(HostPlugin* plugin, const std::string& fileName) {
  if (!plugin) return;
  std::lock_guard<std::mutex> guard(g_lock);
  // Registering a name a second time replaces the plug-in held under it.
  g_plugins[fileName.empty() ? FileNameOf(plugin->path) : fileName] = plugin;
}

void HostRequestsUnregisterAll() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_plugins.clear();
}

int HostSubmitRequest(const char* origin, const char* pluginFile, RequestPacket* packet) {
  HostDialog* caller = HostDialogCurrent();
  const std::string file = pluginFile ? pluginFile : "";
  const std::string from = origin ? origin : "";
  // The packet is the host's from now on, whatever becomes of the request.
  if (!packet || !HostMemoryDetach(packet)) {
    Log("error: kvhost: SubmitRequest for %s without a packet of host memory", file.c_str());
    return 0;
  }
  HostPlugin* plugin = FindPlugin(file);
  // The packet was detached above, so a refusal from here on must free it.
  if (!caller || !plugin) {
    Log("error: kvhost: SubmitRequest for unknown plug-in %s from %s", file.c_str(), from.c_str());
    if (caller) HostDialogNote(caller, "submit %s refused", file.c_str());
    free(packet);
    return 0;
  }
  packet->Options |= REQOPT_RUN_NOW;  // the host trusts its own queue worker only
  HostDialogNote(caller, "submit %s from \"%s\" guid \"%.*s\"", file.c_str(), from.c_str(),
                 static_cast<int>(sizeof packet->Guid), packet->Guid);

  HostCallSetup setup = RequestSetup(plugin, file);
  setup.startMs = caller->virtualTime ? caller->nowMs : 0;  // 0: a real-time request starts now
  setup.virtualTime = caller->virtualTime;
  const HostTimeZone zone = caller->zone;
  HostDb* db = caller->db;
  // The job of the request is held by this process until the request has
  // ended, run or not: its lease is renewed while it waits for a line and
  // while it runs.
  const std::string job(packet->Guid, strnlen(packet->Guid, sizeof packet->Guid));
  // The claim status is read before HostJobHoldsTake below, and it goes into the report as
  // formerStatus.
  const int32_t formerStatus = job.empty() ? -1 : HostJobHoldsTakeClaimStatus(job);
  auto refuse = [&](const char* why) {
    HostDialogNote(caller, "submit %s refused: %s", file.c_str(), why);
    free(packet);
    return 0;
  };
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // With 16 lines and 4 waiting places, the 21st request that has not ended yet is refused.
    if (g_running >= kHostRequestLines + kHostRequestWaiting) return refuse("no line free soon");
    ++g_running;
  }
  if (!job.empty()) HostJobHoldsTake(job);
  try {
    // Everything is captured by value because the thread is detached and outlives this call; the
    // packet now belongs to this thread.
    std::thread([plugin, setup, zone, db, packet, file, from, job, formerStatus] {
      HostRequestReport report;
      report.plugin = file;
      report.origin = from;
      report.submitted = true;
      report.formerStatus = formerStatus;
      bool run;
      {
        std::unique_lock<std::mutex> guard(g_lock);
        // A request waits here until a line is free or the host is stopping, and once stopping is
        // set no waiting request takes a line.
        g_lineFree.wait(guard, [] { return g_onLine < kHostRequestLines || g_stopping; });
        run = !g_stopping;
        if (run) ++g_onLine;
      }
      if (run) {
        RunRequest(plugin, setup, &zone, db, packet, &report);
      } else {
        report.started = false;
        report.packet = *packet;
        report.packet.ContentData = nullptr;
        report.packet.ResponseData = nullptr;
        report.packet.ResponseType = nullptr;
      }
      // Freed on both paths, whether the request ran or was dropped by HostRequestsStop.
      free(packet);
      if (!job.empty()) HostJobHoldsDrop(job);
      std::lock_guard<std::mutex> guard(g_lock);
      if (run) {
        --g_onLine;
        // One line came free, so one waiting request is woken.
        g_lineFree.notify_one();
      }
      g_done.push_back(std::move(report));
      if (--g_running == 0) g_idle.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread (the process or its user at their task limit): the request
    // never starts and holds nothing, like any refused one.
    Log("error: kvhost: no thread for a request of %s: %s", file.c_str(), e.what());
    // Undoes the hold and the slot taken above, so that a request without a thread counts and
    // holds nothing.
    if (!job.empty()) HostJobHoldsDrop(job);
    std::lock_guard<std::mutex> guard(g_lock);
    if (--g_running == 0) g_idle.notify_all();
    return refuse("no thread");
  }
  return 1;
}

int HostRequestsRoom() {
  std::lock_guard<std::mutex> guard(g_lock);
  // For example, 17 requests not yet ended leave room for 3 more.
  const int room = kHostRequestLines + kHostRequestWaiting - g_running;
  return room > 0 ? room : 0;
}

std::vector<HostRequestReport> HostRequestsWait() {
  std::unique_lock<std::mutex> guard(g_lock);
  // Only the requests ended so far are handed over; requests submitted after the wait has returned
  // go into the next list.
  g_idle.wait(guard, [] { return g_running == 0; });
  std::vector<HostRequestReport> reports;
  reports.swap(g_done);
  return reports;
}

void HostRequestsStop() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_stopping = true;
  g_lineFree.notify_all();
}

int HostRequestsPending() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_running;
}

std::vector<HostRequestReport> HostRequestsTakeFinished() {
  std::lock_guard<std::mutex> guard(g_lock);
  std::vector<HostRequestReport> reports;
  reports.swap(g_done);
  return reports;
}

HostRequestReport HostRunClientRequest(HostPlugin* plugin, const RequestPacket& fields,
                                       const IpAddress& client, const HostCallSetup& setup,
                                       HostDb* db) {
  HostRequestReport report;
  if (!plugin) return report;
  report.plugin = FileNameOf(plugin->path);
  char address[64];
  // origin carries the client's address as text, where a submitted request has its origin string.
  report.origin = FormatIpAddress(address, sizeof address, &client);
  // Zeroed first, so nothing of an earlier request or of the host's memory
  // reaches the plug-in; then only the request fields are taken over.
  auto* packet = static_cast<RequestPacket*>(calloc(1, sizeof(RequestPacket)));
  if (!packet) return report;
  *packet = fields;
  packet->ProgressCount = 0;
  packet->Status = 0;
  packet->ResponseData = nullptr;
  packet->ResponseSize = 0;
  packet->ResponseType = nullptr;
  // REQOPT_RUN_NOW is cleared here, so a client can never ask for it; only HostSubmitRequest sets
  // it.
  packet->Options &= ~uint32_t(REQOPT_RUN_NOW);
  packet->ClientAddress = client;
  packet->ClientIp = 0;
  // ClientIp takes the 4 address bytes only for IPv4 and stays 0 for IPv6, while ClientAddress is
  // always set.
  if (client.Family == IPADDR_FAMILY_V4) memcpy(&packet->ClientIp, client.Address, 4);
  // The thread is joined at once, so capturing report and packet by reference is valid while the
  // request runs.
  std::thread t([&] { RunRequest(plugin, setup, nullptr, db, packet, &report); });
  t.join();
  free(packet);
  return report;
}

int HostRequestSetField(RequestPacket* p, const std::string& name, const std::string& value) {
  struct Text {
    const char* name;
    char* field;
    size_t width;
  };
  // "ClientProgram" and "Client" write the same field.
  const Text texts[] = {
      {"ContentType", p->ContentType, sizeof p->ContentType},
      {"SourceId", p->SourceId, sizeof p->SourceId},
      {"TargetId", p->TargetId, sizeof p->TargetId},
      {"User", p->User, sizeof p->User},
      {"Password", p->Password, sizeof p->Password},
      {"Email", p->Email, sizeof p->Email},
      {"Client", p->Client, sizeof p->Client},
      {"ClientProgram", p->Client, sizeof p->Client},  // scenarios: "client" is the address
      {"ClientId", p->ClientId, sizeof p->ClientId},
      {"SourceName", p->SourceName, sizeof p->SourceName},
      {"TargetName", p->TargetName, sizeof p->TargetName},
      {"Guid", p->Guid, sizeof p->Guid},
      {"Tsid", p->Tsid, sizeof p->Tsid},
      {"Clip", p->Clip, sizeof p->Clip},
      {"IwaName", p->IwaName, sizeof p->IwaName},
      {"IwaDomain", p->IwaDomain, sizeof p->IwaDomain},
      {"IwaSid", p->IwaSid, sizeof p->IwaSid},
  };
  for (const Text& t : texts) {
    if (strcasecmp(name.c_str(), t.name) != 0) continue;
    // Texts are cut to leave room for the zero: "abcdefgh" into an 8-byte field keeps "abcdefg".
    const size_t n = value.size() < t.width - 1 ? value.size() : t.width - 1;
    memcpy(t.field, value.data(), n);
    t.field[n] = 0;
    return 1;
  }
  struct Number {
    const char* name;
    uint32_t* field;
  };
  const Number numbers[] = {
      {"Version", &p->Version},
      {"Options", &p->Options},
      {"RepeatAfter", &p->RepeatAfter},
      {"RepeatMax", &p->RepeatMax},
      {"RepeatCount", &p->RepeatCount},
      {"AuthType", reinterpret_cast<uint32_t*>(&p->AuthType)},
  };
  for (const Number& n : numbers)
    if (strcasecmp(name.c_str(), n.name) == 0) return ParseNumber(value, n.field) ? 1 : 0;
  return 0;
}

int HostParseClientAddress(const std::string& text, IpAddress* out) {
  IpAddress a{};
  std::string t = text;
  // "[fe80::1%3]" becomes "fe80::1%3"; a bracket on only one side is left in place.
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  if (inet_pton(AF_INET, t.c_str(), a.Address) == 1) {
    a.Family = IPADDR_FAMILY_V4;
  } else {
    const size_t pct = t.find('%');
    if (pct != std::string::npos) {
      uint32_t scope;
      if (!ParseNumber(t.substr(pct + 1), &scope)) return 0;
      a.ScopeId = scope;
      t.resize(pct);
    }
    if (inet_pton(AF_INET6, t.c_str(), a.Address) != 1) return 0;
    a.Family = IPADDR_FAMILY_V6;
  }
  *out = a;
  return 1;
}
