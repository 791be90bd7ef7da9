// Dialogs per second of one host running many calls at once in virtual
// time: the mix of the load test (voice messages left with their WAV, MP3
// and mail, mailbox logins by PIN, received two-page faxes with PDF, TIFF,
// PNG and mail) through the host library and the real plug-ins, on the
// embedded database. Each figure is N calls offered together, beside the
// same number of calls offered one after another on the same host; the
// peak resident memory beside each. Counted in processor time of all
// threads (the machine is shared); virtual time spends none waiting.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "benchutil.h"
#include "load_calls.h"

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
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
