// Dialogs per second of one host running many calls at once in virtual
// time: the mix of the load test (voice messages left with their WAV, MP3
// and mail, mailbox logins by PIN, received two-page faxes with PDF, TIFF,
// PNG and mail) through the host library and the real plug-ins, on the
// embedded database. Each figure is N calls offered together, beside the
// same number of calls offered one after another on the same host; the
// peak resident memory beside each. Counted in processor time of all
// threads (the machine is shared); virtual time spends none waiting.
//
// Then a burst of the fax queue: 3000 due jobs over two real `kvhost serve`
// workers in real time; the most threads and the peak resident memory of
// each worker while they work it, beside the bounds they must keep.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "benchutil.h"
#include "host_requests.h"
#include "load_calls.h"
#include "load_queue.h"

namespace {

constexpr int kRuns = 3;

int g_next = 0;  // every run gets calls (numbers, mailboxes) of its own

// Offers count new calls, all at once or one after another; the processor
// seconds of the offering. Ends the program when a call fails.
double Offer(const load::Host& host, int count, bool together, double* wallSeconds) {
  std::string error;
  const std::vector<load::Call> calls =
      load::MakeCalls(g_next, count, std::string(KOVA_SOURCE_DIR) + "/tests/e2e/txpage/twopage.tif", &error);
  g_next += count;
  if (calls.empty() || !host.Prepare(calls)) {
    fprintf(stderr, "bench: setting up the calls failed: %s\n", error.c_str());
    exit(1);
  }
  const auto wall = std::chrono::steady_clock::now();
  const double t0 = bench::Now();
  std::vector<HostCallReport> reports;
  if (together) {
    reports = host.Offer(calls);
  } else {
    for (const load::Call& c : calls) reports.push_back(host.Offer({c}).front());
  }
  const double seconds = bench::Now() - t0;
  *wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  for (const HostCallReport& r : reports)
    if (r.startRequest != 0 || r.transcript.empty() || r.transcript.back().find(" end") == std::string::npos) {
      fprintf(stderr, "bench: a call did not run to its end\n");
      exit(1);
    }
  return seconds;
}

// The workers' threads and peak memory under a burst of jobs due at once on
// the product folder of host; ends the program when the burst is not done.
void QueueBurst(const load::Host& host, int jobs) {
  const std::filesystem::path product = host.product;
  if (!load::PrepareQueue(host.db, product) || !load::WriteShortPage(product / "page.tif", "Queued fax") ||
      !load::QueueJobs(host.db, product, 0, jobs)) {
    fprintf(stderr, "bench: queueing the jobs failed\n");
    exit(1);
  }
  const std::string bin = KOVA_BIN_DIR;
  pid_t workers[2];
  for (int w = 0; w < 2; ++w)
    workers[w] = load::StartKvhost({"serve", bin + "/pagejobs.kvd", bin + "/txpage.kvd"},
                                   product / ("worker" + std::to_string(w) + ".txt"));
  const auto start = std::chrono::steady_clock::now();
  long threads[2] = {0, 0}, peakKiB[2] = {0, 0};
  bool done = false;
  for (int i = 0; i < 24000 && !done; ++i) {
    for (int w = 0; w < 2; ++w) {
      threads[w] = std::max(threads[w], load::ProcStatus(workers[w], "Threads"));
      peakKiB[w] = std::max(peakKiB[w], load::ProcStatus(workers[w], "VmHWM"));
    }
    if (i % 20 == 0) {
      const int h = HostDbQuery(host.db, "SELECT count(*) AS n FROM pagejobs WHERE repeat_count<268435456");
      done = h > 0 && HostDbFetch(h) && HostDbGetInt(h, "n") == 0;
      if (h > 0) HostDbCloseHandle(h);
    }
    if (!done) usleep(50000);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (pid_t w : workers) {
    kill(w, SIGTERM);
    load::WaitExit(w);
  }
  if (!done) {
    fprintf(stderr, "bench: the burst was not done in 20 minutes\n");
    exit(1);
  }
  printf("\n%d fax jobs due at once over two queue workers (kvhost serve, real time, faxes sent at once)\n", jobs);
  const long threadBound = kHostRequestLines + kHostRequestWaiting + 8;
  const long memoryBoundKiB = kHostRequestLines * 64 * 1024;
  for (int w = 0; w < 2; ++w)
    printf("  worker %d: %3ld threads at most (bound %ld: %d lines, %d waiting, 8 of its own); "
           "%s peak resident (bound %s: 64 MiB a line)\n",
           w + 1, threads[w], threadBound, kHostRequestLines, kHostRequestWaiting, bench::MiB(peakKiB[w]).c_str(),
           bench::MiB(memoryBoundKiB).c_str());
  printf("  %d jobs in %.0f s of wall-clock time: %.1f jobs/s\n", jobs, wall, jobs / wall);
}

}  // namespace

int main() {
  bench::KeepHeap();
  // A product folder of the benchmark's own, never a real one.
  char dirTemplate[] = "/tmp/bench_load.XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;
  setenv("KOVA_COMMON_APPDATA", (dir + "/common").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir + "/user").c_str(), 1);
  setenv("TMPDIR", "/tmp", 1);

  load::Host host;
  if (!host.Open()) {
    fprintf(stderr, "bench: the host did not start in %s\n", dir.c_str());
    return 1;
  }
  double wall = 0;
  Offer(host, 3, true, &wall);  // warm-up: every path and library loaded once

  bench::Head("calls of the load mix on one host, virtual time", "dialogs/s");
  for (int n : {16, 64, 256}) {
    double wallTogether = 1e300, wallAlone = 1e300;
    const bench::Measure together = bench::InProcess(kRuns, [&] {
      double w = 0;
      const double s = Offer(host, n, true, &w);
      wallTogether = std::min(wallTogether, w);
      return s;
    });
    const bench::Measure alone = bench::InProcess(kRuns, [&] {
      double w = 0;
      const double s = Offer(host, n, false, &w);
      wallAlone = std::min(wallAlone, w);
      return s;
    });
    const std::string ours = std::to_string(n) + " calls at once";
    const std::string reference = std::to_string(n) + " calls one after another";
    bench::Row(ours.c_str(), n, together, reference.c_str(), n / alone.seconds, alone.peakKiB, 0);
    printf("  %-42s %10.1f dialogs/s of wall-clock time (one after another: %.1f)\n", "", n / wallTogether,
           n / wallAlone);
  }
  QueueBurst(host, 3000);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
