/*
 * Keeps process-wide job records behind one mutex. These are a take count per job GUID, the
 * steady-clock time of the last failed queue write, and the status each claimed job showed before
 * its claim. The anonymous-namespace wrappers put these functions into the exported C table
 * KovaHostHolds, and they skip null or empty GUIDs.
 */
#include "host_jobholds.h"

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "host_holds.h"
#include "host_requests.h"

namespace {

std::mutex g_lock;
std::map<std::string, int> g_holds;  // job GUID: takes not yet dropped
int64_t g_lastFailureMs = -1;        // steady clock
// NoteClaim overwrites an earlier status for the same GUID; TakeClaimStatus removes the entry.
std::map<std::string, int32_t> g_claims;  // job GUID: status before its claim, until submitted

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Take(const char* guid) {
  if (guid && *guid) HostJobHoldsTake(guid);
}
void Drop(const char* guid) {
  if (guid && *guid) HostJobHoldsDrop(guid);
}
size_t List(char* out, size_t size) {
  std::string all;
  for (const std::string& g : HostJobHoldsList()) all += g + "\n";
  // Copies only when the buffer holds the text plus its terminator. For GUIDs "a" and "b" the text
  // "a\n" "b\n" is 4 bytes and needs size 5; otherwise nothing is written. The length is returned
  // either way.
  if (out && size > all.size()) memcpy(out, all.c_str(), all.size() + 1);
  return all.size();
}
void NoteWrite(int ok) { HostJobHoldsNoteWrite(ok != 0); }
int64_t SinceWriteFailureMs() { return HostJobHoldsSinceWriteFailureMs(); }
int32_t RequestRoom() { return HostRequestsRoom(); }
void NoteClaim(const char* guid, int32_t status) {
  if (guid && *guid) HostJobHoldsNoteClaim(guid, status);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const KovaHostHoldsTable KovaHostHolds = {
    KOVA_HOST_HOLDS_VERSION, Take, Drop, List, NoteWrite, SinceWriteFailureMs, RequestRoom, NoteClaim};

void HostJobHoldsTake(const std::string& guid) {
  std::lock_guard<std::mutex> guard(g_lock);
  ++g_holds[guid];
}

void HostJobHoldsDrop(const std::string& guid) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_holds.find(guid);
  // A drop without a take changes nothing; the entry goes once its count reaches zero.
  if (it != g_holds.end() && --it->second <= 0) g_holds.erase(it);
}

std::vector<std::string> HostJobHoldsList() {
  std::lock_guard<std::mutex> guard(g_lock);
  std::vector<std::string> list;
  for (const auto& [guid, n] : g_holds) list.push_back(guid);
  return list;
}

void HostJobHoldsNoteWrite(bool ok) {
  // A successful write keeps the time of the last failure.
  if (ok) return;
  std::lock_guard<std::mutex> guard(g_lock);
  g_lastFailureMs = SteadyMs();
}

int64_t HostJobHoldsSinceWriteFailureMs() {
  std::lock_guard<std::mutex> guard(g_lock);
  // Uses the steady clock, so changes to the wall clock do not change the reported interval.
  return g_lastFailureMs < 0 ? -1 : SteadyMs() - g_lastFailureMs;
}

void HostJobHoldsNoteClaim(const std::string& guid, int32_t status) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_claims[guid] = status;
}

int32_t HostJobHoldsTakeClaimStatus(const std::string& guid) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_claims.find(guid);
  // Returns -1 when no claim was noted; because a take erases the entry, a second call for the
  // same GUID also gives -1.
  if (it == g_claims.end()) return -1;
  const int32_t status = it->second;
  g_claims.erase(it);
  return status;
}
