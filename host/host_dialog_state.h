// The state of one dialog, shared by the host's own modules (the dialog, its
// scripted line, fax, directory, plug-in and request runs). Everything
// outside host/ goes through the functions of host_dialog.h.
#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "host_dialog.h"

struct HostDialog {
  DialogContext* ctx = nullptr;
  HostDb* db = nullptr;
  bool noDatabaseLogged = false;  // a dialog without a database said so once
  std::string label;            // transcript prefix ("" for the first leg)
  HostTimeZone zone;
  bool virtualTime = true;
  int64_t startMs = 0, nowMs = 0, limitMs = 0;
  HostLine line;
  size_t nextKey = 0;
  bool callerGone = false;      // the caller hung up or the line was cut
  std::string typed;            // keys typed and not yet read
  int64_t playUntilMs = 0;      // queued prompts end here
  // Recording in progress.
  FILE* record = nullptr;
  std::string recordVirtual;
  int64_t recordStartMs = 0;
  int64_t recordSamples = 0;
  int64_t silentSamples = 0;
  bool recordFailed = false;    // a write of the recording failed (logged once)
  // The party joined to the call by ConnectTo: the host carries the joined
  // call until one side hangs up, also after Start returned.
  std::string joinedNumber;
  int64_t joinedAtMs = -1;      // when it was joined; -1 none
  int64_t joinedHangupMs = -1;  // when the joined party hangs up; -1 never
  bool joinedEnded = false;
  // The fax the caller sends: its data slot (-1 none) and transfer.
  int faxSlot = -1;
  HostFaxIn faxIn;
  // What the plug-in declared.
  int declaredVersion = 0, declaredSize = 0;
  std::mutex transcriptLock;
  std::vector<std::string> transcript;
  RequestPacket* packet = nullptr;  // the request packet the host handed over (the
                                   // host reads the reply from it, never from a
                                   // pointer the plug-in left in the context)
  std::mutex memoryLock;
  std::vector<void*> memory;    // from HostAlloc / HostStrDup, freed with the dialog
};
