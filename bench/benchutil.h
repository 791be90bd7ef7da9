// What the benchmark programs share: best-of-some timing, the peak resident
// memory of a measured run (of this process or of an outside tool), and one
// printed row per figure with its reference and the ratio between them.
#pragma once
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace bench {

// A measured figure: best processor time of the runs, and the largest peak
// resident memory any run reached (KiB; -1 when unknown).
struct Measure {
  double seconds = 0;
  long peakKiB = -1;
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
inline long StatusKiB(const char* field) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  size_t n = strlen(field);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, field, n) == 0 && line[n] == ':') {
      value = atol(line + n + 1);
      break;
    }
  fclose(f);
  return value;
}

// Sets this process's peak resident memory back to what it holds now.
inline void ResetPeak() {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (!f) return;
  fputs("5", f);
  fclose(f);
}

// The processor time this process has used (user and system), in seconds:
// the machine is shared, so figures count the time spent on one core rather
// than the time that passed.
inline double Now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Keeps freed memory in the heap between runs, as a long-running server's
// heap is: pages of a few MiB each are taken from and given back to the heap
// instead of being mapped afresh each time, whose first touch costs more than
// the work measured on some virtual machines. Call first in main.
inline void KeepHeap() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// Starts a measurement of resident memory: the heap's free memory goes back
// to the system first, so that memory the work takes again is counted.
inline long MemoryStart() {
  malloc_trim(0);
  ResetPeak();
  return StatusKiB("VmRSS");
}

// How far the resident memory rose above the start: the memory the work
// needed beyond the inputs it was handed.
inline long MemoryGrowth(long start) {
  long peak = StatusKiB("VmHWM");
  return start >= 0 && peak >= 0 ? peak - start : -1;
}

// Runs a piece of this process runs times. run does its own setting up and
// returns the seconds of the work to count. The memory figure comes from the
// last run, which starts from a trimmed heap; memory handed back to the
// system costs time when it is taken again, so the earlier runs, which keep
// it, give the time.
inline Measure InProcess(int runs, const std::function<double()>& run) {
  Measure m;
  m.seconds = 1e300;
  for (int i = 0; i < runs; ++i) {
    bool last = i == runs - 1;
    long start = last ? MemoryStart() : -1;
    m.seconds = std::min(m.seconds, run());
    if (last) m.peakKiB = MemoryGrowth(start);
  }
  return m;
}

// One call of work that is timed with others: adds its seconds to *seconds,
// and with memory set, its memory growth (see InProcess) to *peakKiB's
// maximum.
inline void Piece(const std::function<void()>& work, double* seconds, bool memory, long* peakKiB) {
  long start = memory ? MemoryStart() : -1;
  double t0 = Now();
  work();
  *seconds += Now() - t0;
  if (memory) *peakKiB = std::max(*peakKiB, MemoryGrowth(start));
}

// Runs a shell command runs times, its start-up included: best processor time
// (user and system, the shell's children counted with it) and the largest
// peak resident memory of the command's process (the shell's
// children counted with it). Ends the program when the command fails.
inline Measure Tool(const std::string& command, int runs) {
  Measure m;
  m.seconds = 1e300;
  for (int i = 0; i < runs; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "bench: failed: %s\n", command.c_str());
      exit(1);
    }
    double seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    m.seconds = std::min(m.seconds, seconds);
    m.peakKiB = std::max(m.peakKiB, long(usage.ru_maxrss));
  }
  return m;
}

inline std::string MiB(long kib) {
  if (kib < 0) return "-";
  char text[32];
  snprintf(text, sizeof text, "%.1f MiB", kib / 1024.0);
  return text;
}

// The head of a table whose figures are counted in unit ("pages/s", "x real
// time"): higher is better, and the ratio is ours over the reference.
inline void Head(const char* title, const char* unit) {
  printf("\n%s (%s; peak resident memory beside each time)\n", title, unit);
  printf("  %-42s %10s %11s   %-36s %10s %11s %7s  %s\n", "ours", unit, "peak", "reference", unit, "peak",
         "ratio", "goal");
}

// One row: our figure and the reference's, both as rates (amount / seconds),
// the ratio, and whether the goal ratio is reached (no goal when it is 0).
inline void Row(const char* ours, double amount, const Measure& m, const char* reference, double referenceRate,
                long referencePeakKiB, double goalRatio) {
  double rate = amount / m.seconds;
  double ratio = rate / referenceRate;
  char goal[48] = "-";
  if (goalRatio > 0) snprintf(goal, sizeof goal, ">= %.2f %s", goalRatio, ratio >= goalRatio ? "met" : "NOT met");
  printf("  %-42s %10.1f %11s   %-36s %10.1f %11s %7.2f  %s\n", ours, rate, MiB(m.peakKiB).c_str(), reference,
         referenceRate, MiB(referencePeakKiB).c_str(), ratio, goal);
}

}  // namespace bench
