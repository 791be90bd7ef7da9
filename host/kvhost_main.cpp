// kvhost: the dialog-manager stand-in.
//
//   kvhost run SCENARIO [-o TRANSCRIPT]
//   kvhost serve [--passes N] [--no-reset] [--fax sent|REASON[/SECONDS]]... PLUGIN.kvd...
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "faxqueue.h"
#include "host_db.h"
#include "host_fax.h"
#include "host_jobholds.h"
#include "host_plugin.h"
#include "host_requests.h"
#include "host_scenario.h"
#include "host_setup.h"
#include "log.h"
#include "profile.h"
#include "sqlquote.h"

namespace {

std::atomic<bool> g_stop{false};

std::string ProgramDir() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = 0;
  std::string dir(self);
  return dir.substr(0, dir.rfind('/'));
}

// Gives the queue row of a submitted fax job that never started back to the
// queue, as a refused submit does: due again at the status it showed before
// its claim (a retry pending stays one), while that claim (106) still
// stands.
void GiveBack(HostDb* db, const HostRequestReport& r) {
  const std::string guid(r.packet.Guid, strnlen(r.packet.Guid, sizeof r.packet.Guid));
  printf("request %s guid \"%s\" not started\n", r.plugin.c_str(), guid.c_str());
  if (!r.submitted || r.plugin != "txpage.kvd" || guid.empty()) return;
  const int32_t status = r.formerStatus < 0 ? 0 : r.formerStatus;
  if (HostDbExecRows(db, FaxQueueUnclaimSql(status, guid).c_str()) > 0)
    Log("kvhost: job %s given back to the queue", guid.c_str());
}

// Renews, on a thread of its own, the leases of the queue jobs that the
// live runs of this process hold (host_jobholds.h): a quarter of the lease
// apart, and a second after a renewal that failed. It runs from the first
// pass until every request has ended, so the tries that a stopping worker
// lets end keep their jobs.
class LeaseKeeper {
 public:
  explicit LeaseKeeper(HostDb* db) : db_(db), thread_([this] { Run(); }) {}
  ~LeaseKeeper() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

 private:
  void Run() {
    std::unique_lock<std::mutex> guard(lock_);
    std::chrono::seconds pause(1);
    while (!wake_.wait_for(guard, pause, [this] { return stop_; })) {
      guard.unlock();
      const std::string renew = FaxQueueRenewSql(HostJobHoldsList());
      bool ok = true;
      if (!renew.empty()) {
        ok = HostDbExecRows(db_, renew.c_str()) >= 0;
        HostJobHoldsNoteWrite(ok);
        if (!ok && !failing_) Log("kvhost: the leases of the held jobs cannot be renewed now; tried again every second");
        if (ok && failing_) Log("kvhost: the leases of the held jobs are renewed again");
        failing_ = !ok;
      }
      pause = std::chrono::seconds(ok ? FaxQueueRenewSeconds() : 1);
      guard.lock();
    }
  }

  HostDb* db_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool failing_ = false;
  std::thread thread_;
};

// Lets go of every hold this process still has once its requests have
// ended (a claim or a try before the line is due again at once); a database
// that refuses the write is asked again for as long as the lease, after
// which the holds are over anyway.
void LetGoOfEverything(HostDb* db) {
  const int h = HostDbQuery(db, ("SELECT [guid] FROM pagejobs WHERE [worker]='" + SqlQuote(FaxQueueWorkerId()) +
                                 "' AND [status]>=" + std::to_string(kFaxQueueWorkingLow) +
                                 " AND [status]<=" + std::to_string(kFaxQueueWorkingHigh)).c_str());
  const bool holds = h > 0 && HostDbFetch(h);
  if (h > 0) HostDbCloseHandle(h);
  if (!holds) return;
  const std::string letGo = FaxQueueLetGoSql({});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(FaxQueueLeaseSeconds());
  while (HostDbExecRows(db, letGo.c_str()) < 0) {
    if (std::chrono::steady_clock::now() >= until) {
      Log("kvhost: the holds of this worker could not be let go; they end with their leases");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

int Usage() {
  fprintf(stderr,
          "usage: kvhost run SCENARIO [-o TRANSCRIPT]\n"
          "       kvhost serve [--passes N] [--no-reset] [--fax sent|REASON[/SECONDS]]... PLUGIN.kvd...\n");
  return 2;
}

int Run(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string scenarioPath = argv[2], output;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) output = argv[++i];
    else return Usage();
  }
  HostScenario scenario;
  std::string error;
  if (!HostScenarioLoad(scenarioPath, ProgramDir(), &scenario, &error)) {
    fprintf(stderr, "kvhost: %s: %s\n", scenarioPath.c_str(), error.c_str());
    return 1;
  }
  for (const auto& v : scenario.profile)
    ProfileSetString(v.section.c_str(), v.key.c_str(), v.value.c_str());
  if (!HostSetupFolders()) return 1;
  HostDb* db = HostSetupDatabase();
  if (!db) {
    fprintf(stderr, "kvhost: cannot open the database\n");
    return 1;
  }
  for (const std::string& sql : scenario.sql) {
    if (!HostDbExec(db, sql.c_str())) {
      fprintf(stderr, "kvhost: %s: statement failed: %s\n", scenarioPath.c_str(), sql.c_str());
      HostDbClose(db);
      return 1;
    }
  }
  HostPlugin* plugin = HostPluginLoad(scenario.plugin);
  if (!plugin) {
    fprintf(stderr, "kvhost: cannot load the plug-in %s\n", scenario.plugin.c_str());
    HostDbClose(db);
    return 1;
  }
  // A scenario with [request] and [pass] sections runs them in order instead
  // of a call; requests the plug-ins submit (pagejobs: txpage.kvd) may name
  // any plug-in the scenario loaded. Fax outcomes of [line] serve every
  // SendFax of the run, in order.
  HostRequestsRegister(plugin);
  std::vector<HostPlugin*> workers;
  std::vector<std::string> transcript;
  if (!scenario.hasRequest()) {
    transcript = HostOfferCall(plugin, scenario.setup, db).transcript;
  } else {
    HostFaxSetOutcomes(scenario.setup.line.faxes);
    scenario.setup.line.faxes.clear();
    for (HostScenario::Step& step : scenario.steps) {
      HostCallSetup setup = scenario.setup;
      setup.startMs += step.atMs;
      std::vector<std::string> lines;
      if (step.pass) {
        HostPlugin* worker = nullptr;
        for (HostPlugin* w : workers)
          if (w->path == step.plugin) worker = w;
        if (!worker && (worker = HostPluginLoad(step.plugin))) {
          workers.push_back(worker);
          HostRequestsRegister(worker);
        }
        if (!worker) {
          fprintf(stderr, "kvhost: cannot load the plug-in %s\n", step.plugin.c_str());
          return 1;
        }
        setup.dialogName = worker->title;
        setup.inbound = 0;
        setup.hostFlags = step.hostFlags;
        lines = HostRunDialog(worker, setup, db).transcript;
      } else {
        RequestPacket fields = step.request;
        if (!step.content.empty()) {
          fields.ContentData = step.content.data();
          fields.ContentSize = uint32_t(step.content.size());
        }
        lines = HostRunClientRequest(plugin, fields, step.client, setup, db).transcript;
      }
      transcript.insert(transcript.end(), lines.begin(), lines.end());
      for (const HostRequestReport& r : HostRequestsWait())
        transcript.insert(transcript.end(), r.transcript.begin(), r.transcript.end());
    }
  }
  for (const HostRequestReport& r : HostRequestsWait())
    transcript.insert(transcript.end(), r.transcript.begin(), r.transcript.end());
  FILE* out = stdout;
  if (!output.empty() && !(out = fopen(output.c_str(), "w"))) {
    fprintf(stderr, "kvhost: cannot write %s\n", output.c_str());
    return 1;
  }
  for (const std::string& line : transcript) fprintf(out, "%s\n", line.c_str());
  if (out != stdout) fclose(out);
  HostRequestsUnregisterAll();
  for (HostPlugin* w : workers) HostPluginUnload(w);
  HostPluginUnload(plugin);
  HostDbClose(db);
  return 0;
}

int Serve(int argc, char** argv) {
  long passes = 0;
  std::vector<std::string> paths;
  std::deque<HostFaxOutcome> faxes;
  bool reset = true;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--passes") == 0 && i + 1 < argc) {
      passes = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--no-reset") == 0) {
      // No first-run reset. Not needed for a second worker: the reset takes
      // only rows whose lease ran out, never those of a live worker, so
      // every worker may start with it.
      reset = false;
    } else if (std::strcmp(argv[i], "--fax") == 0 && i + 1 < argc) {
      // An outcome of the next SendFax: "sent" or a CallReason, and how
      // many seconds the fax is on the line ("sent/180").
      std::string what = argv[++i];
      HostFaxOutcome o;
      const size_t slash = what.find('/');
      if (slash != std::string::npos) {
        o.durationMs = int64_t(std::strtol(what.c_str() + slash + 1, nullptr, 10)) * 1000;
        what.resize(slash);
      }
      if (what != "sent") {
        o.sent = false;
        o.reason = uint32_t(std::strtoul(what.c_str(), nullptr, 0));
      }
      faxes.push_back(o);
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.empty()) return Usage();
  HostFaxSetOutcomes(faxes);
  if (!HostSetupFolders()) return 1;
  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });
  // A database that another program keeps busy delays the start; a stop
  // meanwhile ends it cleanly.
  HostDb* db = HostSetupDatabase([] { return g_stop.load(); });
  if (!db && g_stop) return 0;
  if (!db) {
    fprintf(stderr, "kvhost: cannot open the database\n");
    return 1;
  }
  std::vector<HostPlugin*> plugins;
  HostPlugin* worker = nullptr;
  for (const std::string& p : paths) {
    char real[4096];
    HostPlugin* plugin = HostPluginLoad(realpath(p.c_str(), real) ? real : p);
    if (!plugin) {
      fprintf(stderr, "kvhost: cannot load the plug-in %s\n", p.c_str());
      continue;
    }
    printf("loaded %s: \"%s\" flags 0x%x\n", plugin->path.c_str(), plugin->title.c_str(),
           unsigned(plugin->flags));
    plugins.push_back(plugin);
    HostRequestsRegister(plugin);  // SubmitRequest may name it (pagejobs: "txpage.kvd")
    std::string base = plugin->path.substr(plugin->path.rfind('/') + 1);
    if (base == "pagejobs.kvd" || !worker) worker = plugin;
  }
  if (!worker) return 1;
  {
    LeaseKeeper keeper(db);
    // The queue worker: one pass per Start, again and again; the first pass
    // resets jobs left in a working state by a worker whose lease ran out.
    for (long pass = 0; !g_stop && (passes <= 0 || pass < passes); ++pass) {
      HostCallSetup setup;
      setup.dialogName = worker->title;
      setup.virtualTime = false;
      setup.inbound = 0;
      setup.hostFlags = pass == 0 && reset ? 0x20000000u : 0u;
      HostCallReport report;
      try {
        report = HostRunDialog(worker, setup, db);
      } catch (const std::system_error& e) {
        // No thread for the pass (the process or its user at their task
        // limit): tried again a second later, as the pass would.
        Log("error: kvhost: no thread for a pass of the queue: %s", e.what());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        --pass;
        continue;
      }
      for (const std::string& line : report.transcript) printf("pass %ld %s\n", pass + 1, line.c_str());
      for (const HostRequestReport& r : HostRequestsTakeFinished())
        for (const std::string& line : r.transcript) printf("request %s\n", line.c_str());
      fflush(stdout);
    }
    // Stopped by a signal: the jobs still waiting for a line go back to the
    // queue at once (for another worker, or this one's next start) instead
    // of being run; those on a line end their try, their leases renewed
    // until then.
    if (g_stop) HostRequestsStop();
    for (bool more = true; more;) {
      more = HostRequestsPending() > 0;
      for (const HostRequestReport& r : more ? HostRequestsTakeFinished() : HostRequestsWait()) {
        for (const std::string& line : r.transcript) printf("request %s\n", line.c_str());
        if (!r.started) GiveBack(db, r);
      }
      fflush(stdout);
      if (more) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  LetGoOfEverything(db);
  HostRequestsUnregisterAll();
  for (HostPlugin* p : plugins) HostPluginUnload(p);
  HostDbClose(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  // A file that meets the file size limit must not kill the host with every
  // call it carries: the write fails with EFBIG, and the writer logs it and
  // goes on, as on a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  if (HostSetupProductFolder().empty()) {
    fprintf(stderr, "kvhost: cannot create the product folder\n");
    return 1;
  }
  if (std::strcmp(argv[1], "run") == 0) return Run(argc, argv);
  if (std::strcmp(argv[1], "serve") == 0) return Serve(argc, argv);
  return Usage();
}
