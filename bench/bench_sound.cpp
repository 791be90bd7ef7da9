// Sound library speed beside the command-line tools of the field, on one
// 10-minute 16 kHz recording, each figure in times real time beside its
// reference in the same run, with the peak resident memory of each:
//   - ConvertSoundFile to an 8 kHz A-law WAV file beside sox;
//   - EncodeMp3 beside the lame program (same mode, bit rate and quality).
// Each figure is the best of a few runs, counted in processor time (the
// machine is shared); the tools' start-up is included.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "benchutil.h"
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

// Runs a piece of this process kRuns times (see bench::InProcess); ends the
// program when a run fails.
bench::Measure Ours(const std::function<bool()>& run) {
  return bench::InProcess(kRuns, [&] {
    double t0 = bench::Now();
    if (!run()) {
      fprintf(stderr, "bench: our conversion failed\n");
      exit(1);
    }
    return bench::Now() - t0;
  });
}

}  // namespace

int main() {
  bench::KeepHeap();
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

  bench::Measure conv = Ours([&] {
    return ConvertSoundFile((dir + "/ours.wav").c_str(), 0x208, src.c_str(), 0) == 1;
  });
  bench::Measure sox = bench::Tool("sox " + src + " -r 8000 -e a-law " + dir + "/sox.wav 2>/dev/null", kRuns);
  bench::Measure mp3 = Ours([&] {
    uint32_t bytes = 0;
    uint8_t* out = EncodeMp3(pcm.data(), 0x110, uint32_t(pcm.size()), &bytes);
    free(out);
    return out != nullptr;
  });
  bench::Measure lame = bench::Tool("lame --quiet -r -s 16 --bitwidth 16 --signed --little-endian -m m -b 32 "
                                    "--cbr -q 7 " + raw + " " + dir + "/lame.mp3 2>/dev/null", kRuns);

  bench::Head("10 minutes of 16 kHz mono", "x real time");
  bench::Row("to 8 kHz A-law WAV: ConvertSoundFile", kSeconds, conv, "sox", kSeconds / sox.seconds, sox.peakKiB, 1.0);
  bench::Row("to MP3, 32 kbit/s mono: EncodeMp3", kSeconds, mp3, "lame -q 7 (same settings)", kSeconds / lame.seconds,
             lame.peakKiB, 1 / 1.1);
  std::filesystem::remove_all(dir);
  return 0;
}
