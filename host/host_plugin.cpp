#include "host_plugin.h"

#include <dlfcn.h>

#include <thread>

#include "host_dialog_state.h"
#include "host_line.h"
#include "log.h"

HostPlugin* HostPluginLoad(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    Log("error: kvhost: plug-in path '%s' is not absolute", path.c_str());
    return nullptr;
  }
  // RTLD_NODELETE: a plug-in's own copy of the log runs a writer thread in
  // the plug-in's code for the rest of the process, so its code must stay
  // mapped after an unload.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!module) {
    std::string why = dlerror();  // the next dlsym (the log's clock) may free it
    Log("error: kvhost: cannot load %s: %s", path.c_str(), why.c_str());
    return nullptr;
  }
  auto* p = new HostPlugin;
  p->path = path;
  p->module = module;
  p->GetInfo = reinterpret_cast<const char* (*)(int32_t*)>(dlsym(module, "GetInfo"));
  p->StartRequest = reinterpret_cast<int (*)(DialogContext*)>(dlsym(module, "StartRequest"));
  p->Start = reinterpret_cast<int (*)(DialogContext*)>(dlsym(module, "Start"));
  if (!p->GetInfo || !p->StartRequest || !p->Start) {
    Log("error: kvhost: %s lacks GetInfo, StartRequest or Start", path.c_str());
    HostPluginUnload(p);
    return nullptr;
  }
  const char* title = p->GetInfo(&p->flags);
  p->title = title ? title : "";
  return p;
}

void HostPluginUnload(HostPlugin* plugin) {
  if (!plugin) return;
  if (plugin->module) dlclose(plugin->module);
  delete plugin;
}

namespace {

void Collect(HostCallReport* report, HostDialog* d) {
  std::vector<std::string> lines = HostDialogTranscript(d);
  report->transcript.insert(report->transcript.end(), lines.begin(), lines.end());
}

// Runs one leg on the calling thread. offer: ask StartRequest first.
// Returns the dialog's clock when it ended.
int64_t RunLeg(HostPlugin* plugin, const HostCallSetup& setup, HostDb* db, bool callbackLeg,
               bool offer, HostCallReport* report) {
  HostDialog* d = HostDialogCreate(setup, db, callbackLeg);
  HostDialogBind(d);
  DialogContext* ctx = d->ctx;
  HostDialogNote(d, "%s call from \"%s\" to \"%s\"", callbackLeg ? "call-back" : "offer",
                 ctx->CallerNumber, ctx->CalledNumber);
  int answer = 0;
  if (offer) {
    answer = plugin->StartRequest(ctx);
    HostDialogNote(d, "startrequest %d", answer);
    if (!callbackLeg) report->startRequest = answer;
  }
  if (answer == 0) {
    plugin->Start(ctx);
    report->hungUp = __atomic_load_n(&ctx->HangupFlag, __ATOMIC_ACQUIRE) != 0;
    HostLineCarryJoinedCall(d);
    report->declaredVersion = d->declaredVersion;
    report->declaredSize = d->declaredSize;
    HostDialogNote(d, "end");
  } else if (answer == 1) {
    HostDialogNote(d, "refused");
  } else if (answer == 2) {
    HostDialogNote(d, "will call back \"%s\"", ctx->CallerNumber);
  } else {
    HostDialogNote(d, "unknown answer, refused");
  }
  int64_t end = d->virtualTime ? d->nowMs : 0;  // 0: a real-time leg starts now
  Collect(report, d);
  HostDialogBind(nullptr);
  HostDialogDestroy(d);
  if (answer == 2 && !callbackLeg) {
    HostCallSetup back = setup;
    back.startMs = end;
    std::thread leg([&] { RunLeg(plugin, back, db, true, false, report); });
    leg.join();
  }
  return end;
}

}  // namespace

HostCallReport HostOfferCall(HostPlugin* plugin, const HostCallSetup& setup, HostDb* db) {
  HostCallReport report;
  if (!plugin) return report;
  std::thread t([&] { RunLeg(plugin, setup, db, false, true, &report); });
  t.join();
  return report;
}

HostCallReport HostRunDialog(HostPlugin* plugin, const HostCallSetup& setup, HostDb* db) {
  HostCallReport report;
  if (!plugin) return report;
  std::thread t([&] { RunLeg(plugin, setup, db, false, false, &report); });
  t.join();
  return report;
}

std::vector<HostCallReport> HostOfferCalls(const std::vector<HostPlugin*>& plugins,
                                           const std::vector<HostCallSetup>& setups, HostDb* db) {
  std::vector<HostCallReport> reports(setups.size());
  if (plugins.empty()) return reports;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < setups.size(); ++i) {
    HostPlugin* plugin = plugins[i < plugins.size() ? i : plugins.size() - 1];
    threads.emplace_back([&, i, plugin] { reports[i] = HostOfferCall(plugin, setups[i], db); });
  }
  for (std::thread& t : threads) t.join();
  return reports;
}
