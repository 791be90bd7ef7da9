#include "host_jobholds.h"

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "host_holds.h"

namespace {

std::mutex g_lock;
std::map<std::string, int> g_holds;  // job GUID: takes not yet dropped
int64_t g_lastFailureMs = -1;        // steady clock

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
  if (out && size > all.size()) memcpy(out, all.c_str(), all.size() + 1);
  return all.size();
}
void NoteWrite(int ok) { HostJobHoldsNoteWrite(ok != 0); }
int64_t SinceWriteFailureMs() { return HostJobHoldsSinceWriteFailureMs(); }

}  // namespace

extern "C" __attribute__((visibility("default"))) const KovaHostHoldsTable KovaHostHolds = {
    KOVA_HOST_HOLDS_VERSION, Take, Drop, List, NoteWrite, SinceWriteFailureMs};

void HostJobHoldsTake(const std::string& guid) {
  std::lock_guard<std::mutex> guard(g_lock);
  ++g_holds[guid];
}

void HostJobHoldsDrop(const std::string& guid) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_holds.find(guid);
  if (it != g_holds.end() && --it->second <= 0) g_holds.erase(it);
}

std::vector<std::string> HostJobHoldsList() {
  std::lock_guard<std::mutex> guard(g_lock);
  std::vector<std::string> list;
  for (const auto& [guid, n] : g_holds) list.push_back(guid);
  return list;
}

void HostJobHoldsNoteWrite(bool ok) {
  if (ok) return;
  std::lock_guard<std::mutex> guard(g_lock);
  g_lastFailureMs = SteadyMs();
}

int64_t HostJobHoldsSinceWriteFailureMs() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_lastFailureMs < 0 ? -1 : SteadyMs() - g_lastFailureMs;
}
