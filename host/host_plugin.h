// Dialog plug-ins (".kvd" files) as the host loads and runs them: each call
// is offered on a thread of its own (StartRequest, then Start), and a
// call-back answer starts a second dialog that calls the caller back.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host_dialog.h"

struct HostPlugin {
  std::string path;       // absolute
  void* module = nullptr;
  const char* (*GetInfo)(int32_t*) = nullptr;
  int (*StartRequest)(DialogContext*) = nullptr;
  int (*Start)(DialogContext*) = nullptr;
  std::string title;      // from GetInfo
  int32_t flags = 0;
};

// Loads a plug-in by absolute path (RTLD_NOW | RTLD_LOCAL) and asks GetInfo
// for its title and flags. nullptr (and a log line) when the file is not
// absolute, does not load or lacks one of the three exports.
HostPlugin* HostPluginLoad(const std::string& path);
// Unloads a plug-in; no dialog of it may still run.
void HostPluginUnload(HostPlugin* plugin);

// Calls one entry of a plug-in (StartRequest or Start) for a dialog on the
// calling thread, so that a plug-in that fails inside it ends its own dialog
// and nothing else: a C++ exception that leaves the entry, and SIGSEGV,
// SIGBUS or SIGFPE raised by the plug-in's own code, are caught, logged
// ("error: kvhost: ... crashed ...") and noted in the dialog's transcript.
// The entry's answer, or -1 with *failure saying what happened. A fault
// signal raised outside a plug-in's code (the host, libc) is logged and ends
// the process: the state of the host is then unknown.
int HostPluginCall(HostPlugin* plugin, int (*entry)(DialogContext*), HostDialog* dialog,
                   const char* entryName, std::string* failure);

// What became of one offered call.
struct HostCallReport {
  int startRequest = -1;              // StartRequest's answer
  int declaredVersion = 0, declaredSize = 0;
  bool hungUp = false;                // HangupFlag when Start returned
  std::string failure;                // "" or how the plug-in failed (HostPluginCall)
  std::vector<std::string> transcript;  // both legs, the call-back leg's lines marked
};

// Offers one call to a plug-in and runs it to its end: on a new thread bound
// to the dialog, StartRequest; 0 runs Start, 1 ends the call, 2 starts the
// call-back dialog (Inbound 0, CallerNumber the number to call) on a thread
// of its own after the first; every context is freed once Start returned.
// Blocks until all is done.
HostCallReport HostOfferCall(HostPlugin* plugin, const HostCallSetup& setup, HostDb* db);
// Runs a dialog without offering it (a request or a queue pass): Start only.
HostCallReport HostRunDialog(HostPlugin* plugin, const HostCallSetup& setup, HostDb* db);
// Offers several calls at once, each on its own threads; reports in the
// order of setups.
std::vector<HostCallReport> HostOfferCalls(const std::vector<HostPlugin*>& plugins,
                                           const std::vector<HostCallSetup>& setups, HostDb* db);
