#include "host_plugin.h"

#include <dlfcn.h>
#include <link.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "host_dialog_state.h"
#include "host_line.h"
#include "log.h"

namespace {

// --- plug-ins that crash ---------------------------------------------------
//
// A plug-in runs in the host's process, so its faults are the host's. What
// the host can soundly survive:
// - a C++ exception that leaves StartRequest or Start: the plug-in's frames
//   were unwound with their destructors, the host's state is whole. Caught,
//   logged, the dialog ends.
// - SIGSEGV, SIGBUS or SIGFPE raised by an instruction of a plug-in's own
//   code, on a dialog thread inside HostPluginCall: the host's code is not
//   on the stack above the fault (a plug-in that calls the host has got its
//   answer back by then), so no lock or half-made record of the host or of
//   libc is left behind. The handler (on an alternate stack of the dialog
//   thread, so a plug-in that overran its stack is caught as well) jumps
//   back into HostPluginCall, which logs a clear line, notes the crash in
//   the transcript, hangs the call up and frees the dialog as usual. The
//   plug-in's frames are dropped without their destructors: what it took
//   for itself is lost, and a lock of its own that it held stays held (its
//   other dialogs may then wait on it), but the host and other plug-ins go
//   on.
// - any other fault signal (in the host, in libc, in a thread the host did
//   not start for a dialog, or sent by kill) is not survivable: the state of
//   the host is unknown. The handler writes a clear line to standard error
//   and hands the signal on to the handler that was there before (a
//   sanitizer's report) or to the default action, which ends the process.

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE};
constexpr size_t kAltStackSize = 64 * 1024;

// The executable segments of every plug-in loaded; read by the signal
// handler, so fixed slots of atomics, filled once and never emptied (the
// plug-ins stay mapped: RTLD_NODELETE).
struct CodeRange {
  std::atomic<uintptr_t> begin{0}, end{0};
};
CodeRange g_code[128];
std::atomic<size_t> g_codeCount{0};
std::mutex g_codeLock;

struct sigaction g_previous[NSIG];

struct FaultGuard {
  sigjmp_buf jump;
  FaultGuard* outer = nullptr;
  volatile int signal = 0;
  void* volatile address = nullptr;
};
__attribute__((tls_model("initial-exec"))) thread_local FaultGuard* t_guard = nullptr;

bool InPluginCode(uintptr_t pc) {
  const size_t n = g_codeCount.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i)
    if (pc >= g_code[i].begin.load(std::memory_order_relaxed) && pc < g_code[i].end.load(std::memory_order_relaxed))
      return true;
  return false;
}

void RememberCode(void* module) {
  link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) return;
  std::lock_guard<std::mutex> guard(g_codeLock);
  struct Search {
    ElfW(Addr) base;
  } search{map->l_addr};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_addr != s->base) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
          const uintptr_t begin = info->dlpi_addr + ph.p_vaddr, end = begin + ph.p_memsz;
          const size_t n = g_codeCount.load(std::memory_order_relaxed);
          bool known = false;
          for (size_t k = 0; k < n; ++k) known |= g_code[k].begin.load() == begin;
          if (known || n >= std::size(g_code)) continue;
          g_code[n].begin.store(begin);
          g_code[n].end.store(end);
          g_codeCount.store(n + 1, std::memory_order_release);
        }
        return 1;
      },
      &search);
}

void OnFault(int sig, siginfo_t* info, void* context) {
  FaultGuard* guard = t_guard;
  const bool fault = info && info->si_code > 0;  // raised by an instruction, not sent
  if (guard && fault && context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    if (InPluginCode(uintptr_t(uc->uc_mcontext.gregs[REG_RIP]))) {
      guard->signal = sig;
      guard->address = info->si_addr;
      t_guard = guard->outer;
      siglongjmp(guard->jump, 1);
    }
  }
  static const char kLine[] = "kvhost: fatal: a fault signal outside the code of a plug-in's dialog; "
                              "the host's state is unknown, it stops\n";
  ssize_t ignored = write(STDERR_FILENO, kLine, sizeof kLine - 1);
  (void)ignored;
  const struct sigaction& old = g_previous[sig];
  if ((old.sa_flags & SA_SIGINFO) && old.sa_sigaction) {
    old.sa_sigaction(sig, info, context);
    return;
  }
  if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
    old.sa_handler(sig);
    return;
  }
  // The default action: at once for a sent signal, on the return to the
  // faulting instruction for a fault.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  if (!fault) raise(sig);
}

void InstallFaultHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnFault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFaultSignals) sigaction(sig, &sa, &g_previous[sig]);
  });
}

// An alternate signal stack for the calling thread while it lives.
class AltStack {
 public:
  AltStack() : memory_(new char[kAltStackSize]) {
    stack_t st{};
    st.ss_sp = memory_.get();
    st.ss_size = kAltStackSize;
    set_ = sigaltstack(&st, &old_) == 0;
  }
  ~AltStack() {
    if (set_) sigaltstack(&old_, nullptr);
  }
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

 private:
  std::unique_ptr<char[]> memory_;
  stack_t old_{};
  bool set_ = false;
};

// The jump target of the fault handler. No object with a destructor lives
// in this frame, so the jump skips nothing of the host's.
__attribute__((noinline)) int CallGuarded(int (*entry)(DialogContext*), DialogContext* ctx, FaultGuard* guard) {
  guard->outer = t_guard;
  if (sigsetjmp(guard->jump, 1)) return -1;
  t_guard = guard;
  const int answer = entry(ctx);
  t_guard = guard->outer;
  return answer;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    default: return "a signal";
  }
}

}  // namespace

int HostPluginCall(HostPlugin* plugin, int (*entry)(DialogContext*), HostDialog* dialog,
                   const char* entryName, std::string* failure) {
  InstallFaultHandlers();
  std::string why;
  int answer = -1;
  {
    AltStack alt;
    FaultGuard guard;
    try {
      answer = CallGuarded(entry, dialog->ctx, &guard);
      if (guard.signal) {
        char text[96];
        snprintf(text, sizeof text, "%s at address %p", SignalName(guard.signal), guard.address);
        why = text;
      }
    } catch (const std::exception& e) {
      t_guard = guard.outer;
      why = std::string("the exception \"") + e.what() + "\"";
    } catch (...) {
      t_guard = guard.outer;
      why = "an exception of an unknown type";
    }
  }
  if (failure) *failure = why;
  if (why.empty()) return answer;
  Log("error: kvhost: %s crashed in %s of the dialog \"%s\" from \"%s\": %s; the dialog is ended, "
      "the host goes on",
      plugin->path.c_str(), entryName, dialog->ctx->DialogName, dialog->ctx->CallerNumber, why.c_str());
  HostDialogNote(dialog, "%s crashed: %s", entryName, why.c_str());
  if (!__atomic_load_n(&dialog->ctx->HangupFlag, __ATOMIC_ACQUIRE)) HostLineHangUp(dialog->ctx);
  return -1;
}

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
  RememberCode(module);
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
  std::string failure;
  if (offer) {
    answer = HostPluginCall(plugin, plugin->StartRequest, d, "StartRequest", &failure);
    if (failure.empty()) HostDialogNote(d, "startrequest %d", answer);
    if (!callbackLeg) report->startRequest = answer;
  }
  if (!failure.empty()) {
    HostDialogNote(d, "end");
  } else if (answer == 0) {
    HostPluginCall(plugin, plugin->Start, d, "Start", &failure);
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
  if (!failure.empty() && report->failure.empty()) report->failure = failure;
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
