// Sound library speed beside the command-line tools of the field, on one
// 10-minute 16 kHz recording:
//   - ConvertSoundFile to an 8 kHz A-law WAV file beside sox;
//   - EncodeMp3 beside the lame program (same mode, bit rate and quality),
//     also as a multiple of real time (the goal is at least 300 times).
// Each figure is the best of a few runs (one for our MP3 encoding, which
// takes long when 32-bit code runs emulated), the tools' start-up included.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "mp3.h"
#include "soundconv.h"
#include "wav.h"

namespace {

constexpr int kRate = 16000;
constexpr int kSeconds = 600;
constexpr int kRuns = 3;

// Something like speech: a few drifting partials under a syllable envelope,
// with pauses and a little noise.
std::vector<int16_t> Recording() {
  std::vector<int16_t> s(size_t(kRate) * kSeconds);
  uint32_t noise = 12345;
  for (size_t i = 0; i < s.size(); ++i) {
    double t = double(i) / kRate;
    double pitch = 120 + 40 * sin(2 * M_PI * 0.3 * t);
    double env = std::max(0.0, sin(2 * M_PI * 3.1 * t)) * (fmod(t, 7.0) < 5.5 ? 1 : 0);
    double v = sin(2 * M_PI * pitch * t) + 0.5 * sin(2 * M_PI * 2.1 * pitch * t) +
               0.25 * sin(2 * M_PI * 3.3 * pitch * t);
    noise = noise * 1103515245 + 12345;
    s[i] = int16_t(6000 * env * v + int(noise >> 16 & 0xFF) - 128);
  }
  return s;
}

bool WriteAll(const std::string& path, const void* data, size_t len) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, len, f) == len;
  return fclose(f) == 0 && ok;
}

// Best wall time of some runs, in milliseconds; -1 when a run fails.
double Best(const std::function<bool()>& run, int runs = kRuns) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    int64_t t0 = ClockNowMs();
    if (!run()) return -1;
    best = std::min(best, double(ClockNowMs() - t0));
  }
  return std::max(best, 1.0);
}

bool Shell(const std::string& cmd) { return system(cmd.c_str()) == 0; }

void Row(const char* task, double ours, const char* tool, double theirs) {
  printf("%-34s %10.0f ms %12.0fx   %-5s %10.0f ms %12.0fx\n", task, ours,
         kSeconds * 1000.0 / ours, tool, theirs, kSeconds * 1000.0 / theirs);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/bench_sound.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::vector<int16_t> pcm = Recording();
  std::vector<uint8_t> wav(WAV_HEADER_SIZE + pcm.size() * 2);
  WavMakeHeader(wav.data(), 0x110, uint32_t(pcm.size() * 2));
  std::copy_n(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * 2,
              wav.data() + WAV_HEADER_SIZE);
  std::string src = dir + "/rec16k.wav", raw = dir + "/rec16k.raw";
  if (!WriteAll(src, wav.data(), wav.size()) || !WriteAll(raw, pcm.data(), pcm.size() * 2))
    return 1;

  double conv = Best([&] { return ConvertSoundFile((dir + "/ours.wav").c_str(), 0x208,
                                                   src.c_str(), 0) == 1; });
  double sox = Best([&] {
    return Shell("sox " + src + " -r 8000 -e a-law " + dir + "/sox.wav 2>/dev/null");
  });
  double mp3 = Best([&] {
    uint32_t bytes = 0;
    uint8_t* out = EncodeMp3(pcm.data(), 0x110, uint32_t(pcm.size()), &bytes);
    free(out);
    return out != nullptr;
  }, 1);  // long enough that one run tells
  double lame = Best([&] {
    return Shell("lame --quiet -r -s 16 --bitwidth 16 --signed --little-endian -m m -b 32 "
                 "--cbr -q 7 " + raw + " " + dir + "/lame.mp3");
  });

  printf("10 minutes of 16 kHz mono, best of %d runs (times real time)\n", kRuns);
  if (access("/proc/sys/fs/binfmt_misc/qemu-i386", F_OK) == 0)
    printf("note: this 32-bit build runs under qemu-user here; sox and lame run native\n");
  printf("%-34s %26s   %-32s\n", "", "ours", "reference");
  Row("to 8 kHz A-law WAV", conv, "sox", sox);
  Row("to MP3 (32 kbit/s mono)", mp3, "lame", lame);
  printf("goals: conversion at least as fast as sox (%s); MP3 at least 300x real time (%s)\n",
         conv > 0 && sox > 0 && conv <= sox ? "met" : "NOT met",
         mp3 > 0 && kSeconds * 1000.0 / mp3 >= 300 ? "met" : "NOT met");
  Shell("rm -rf " + dir);
  return 0;
}
