// The queue jobs that the live runs of this process hold. Each plug-in
// carries its own copy of the fax queue's code, but a hold is the
// process's: pagejobs claims a job, the host keeps the submitted request
// waiting for a line, txpage tries it. The host knows which of its
// requests are alive, so it keeps the list: it adds a job when it accepts
// a request for it and drops it when that request has ended; pagejobs adds
// the jobs it is claiming for the time of its pass. The host renews the
// leases of the listed jobs (also while it stops and lets its tries end),
// and pagejobs lets go of any other hold of the process at its next pass.
//
// The host also keeps when a write of the process's queue last failed: a
// worker that could not write takes no other worker's hold as dead until
// writes have gone through for a whole lease.
//
// Version 2 adds the host's side of a queue pass: how many more requests
// the host takes now (its lines, and a few to wait for one), so that a pass
// claims no more jobs than this worker can work soon and leaves the rest
// of a burst to the other workers; and the status a claimed job showed, so
// that a job the host never starts goes back at that status.
//
// The host exports the table "KovaHostHolds" from its executable, as it
// does its clock and row-count tables. Header only, like host_rows.h.
#pragma once
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

extern "C" {
struct KovaHostHoldsTable {
  uint32_t version;  // KOVA_HOST_HOLDS_VERSION
  // A run of the process holds the job guid (counted: each Take its Drop).
  void (*Take)(const char* guid);
  void (*Drop)(const char* guid);
  // The held jobs, each followed by '\n', into out (size bytes, ended by a
  // 0 when it fits); the length of the whole list.
  size_t (*List)(char* out, size_t size);
  // A queue write of the process failed (ok 0) or went through (ok 1).
  void (*NoteWrite)(int ok);
  // Milliseconds since a queue write of the process last failed; -1 never.
  int64_t (*SinceWriteFailureMs)();
  // Version 2 on. How many more requests SubmitRequest accepts now (0 when
  // it would refuse the next one for want of room).
  int32_t (*RequestRoom)();
  // A pass claimed the job guid, which showed status before its claim.
  void (*NoteClaim)(const char* guid, int32_t status);
};
}

constexpr uint32_t KOVA_HOST_HOLDS_VERSION = 2;
#define KOVA_HOST_HOLDS_SYMBOL "KovaHostHolds"

// The host's table, or nullptr for a host that keeps no list.
inline const KovaHostHoldsTable* HostHolds() {
  static const KovaHostHoldsTable* const table = [] {
    auto* t = static_cast<const KovaHostHoldsTable*>(dlsym(RTLD_DEFAULT, KOVA_HOST_HOLDS_SYMBOL));
    return t && t->version >= 1 && t->Take && t->Drop && t->List && t->NoteWrite &&
                   t->SinceWriteFailureMs
               ? t
               : nullptr;
  }();
  return table;
}

// The version-2 part of the host's table, or nullptr for an older host.
inline const KovaHostHoldsTable* HostHoldsPass() {
  const KovaHostHoldsTable* t = HostHolds();
  return t && t->version >= 2 && t->RequestRoom && t->NoteClaim ? t : nullptr;
}
