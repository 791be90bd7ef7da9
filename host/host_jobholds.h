// The queue jobs held by the live runs of this host process, and when a
// queue write of the process last failed: the host's side of
// dialog/runtime/host_holds.h, exported to the plug-ins as "KovaHostHolds".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A run of this process holds the job guid; each take is dropped once.
void HostJobHoldsTake(const std::string& guid);
void HostJobHoldsDrop(const std::string& guid);
// The jobs held now, each once, sorted.
std::vector<std::string> HostJobHoldsList();
// A queue write of the process failed (false) or went through (true).
void HostJobHoldsNoteWrite(bool ok);
// Milliseconds since a queue write of the process last failed; -1 never.
int64_t HostJobHoldsSinceWriteFailureMs();
// A pass claimed the job guid, which showed status before its claim; the
// submit of its request takes that status over (-1 when none was noted).
void HostJobHoldsNoteClaim(const std::string& guid, int32_t status);
int32_t HostJobHoldsTakeClaimStatus(const std::string& guid);
