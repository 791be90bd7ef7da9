/*
 * Measures and cuts silence in raw sound data, using IsSound with a threshold that
 * SilenceClipValue takes from the profile once and caches in clipValue. TrimSilence loads the
 * whole file through ReadAll, finds the first and last sound sample with SoundDecode, and writes
 * the kept span back through ReplaceFile's temporary file and rename. TrailingSilenceMs and
 * MeanSampleLevel step through samples with the format's SampleReader, and WriteSilenceFile
 * repeats one encoded block of 512 zero samples.
 */
#include "silence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "files.h"
#include "log.h"
#include "profile.h"
#include "sharedfile.h"

namespace {

// Cached threshold; -1 means the profile has not been read yet, and every store puts a value of 1
// to 0x7FFF here.
std::atomic<int> clipValue{-1};

inline bool IsSound(int16_t sample, int threshold) {
  // Taking the sample as unsigned puts negatives above 0x7FFF, so one pair of comparisons tests
  // both signs: with T 1500, 1501 is sound, -1501 (u 64035) is not, and -1502 (u 64034) is.
  int u = uint16_t(sample);
  return threshold < u && u < 0xFFFF - threshold;
}

// Largest recording trimmed: the whole file is held in memory, and its
// offsets are 32-bit numbers elsewhere (a recording of 2 GiB is hours long).
constexpr off_t kMaxTrimBytes = 0x7FFFFFFF;

bool ReadAll(const char* path, std::vector<uint8_t>& out, struct stat& st) {
  FileHandle f(fopen(path, "rb"));
  if (!f || fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size > kMaxTrimBytes) return false;
  out.resize(size_t(st.st_size));
  return fread(out.data(), 1, out.size(), f.get()) == out.size();
}

// Replaces path by data: written to a new file beside it, flushed to disk,
// then renamed over the old one, which keeps its mode.
bool ReplaceFile(const char* path, const uint8_t* data, size_t len, mode_t mode) {
  std::string tmp = std::string(path) + ".trimXXXXXX";
  // mkstemp fills in the six X in place and opens the file exclusively, so the name is unique and
  // lies beside the target on the same file system, which rename needs.
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode & 07777) == 0;
  for (size_t done = 0; ok && done < len;) {
    ssize_t w = write(fd, data + done, len - done);
    // An interrupted write is retried; a write of zero bytes counts as failure, so the loop cannot
    // spin.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else done += size_t(w);
  }
  ok = ok && fsync(fd) == 0;
  // close runs even after an earlier failure, so the descriptor is never leaked.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(tmp.c_str(), path) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

int Trim(const char* path, SoundFormat format, int threshold) {
  int16_t t = int16_t(threshold);
  if (t == -1) t = SilenceClipValue();
  if (t < 0) return 0;
  int ss = 0;
  if (!GetSampleReader(format, &ss)) return 0;
  std::vector<uint8_t> data;
  struct stat st;
  if (!ReadAll(path, data, st)) return 0;
  int64_t size = int64_t(data.size());
  if (size == 0) return 1;

  // Decode in blocks; only whole samples count.
  int64_t whole = size / ss;
  // first and last are byte offsets of the start of the first and last sound sample.
  int64_t first = -1, last = -1;
  int16_t block[4096];
  for (int64_t i = 0; i < whole; i += 4096) {
    size_t m = size_t(std::min<int64_t>(4096, whole - i));
    SoundDecode(format, data.data() + i * ss, m, block);
    for (size_t j = 0; j < m; ++j) {
      if (!IsSound(block[j], t)) continue;
      int64_t offset = (i + int64_t(j)) * ss;
      if (first < 0) first = offset;
      last = offset;
    }
  }

  // Half a second of margin on each side, within the file: sound that
  // reaches the end keeps the file's final sample.
  int64_t margin = int64_t(SoundFormatRate(format)) * ss * 500;
  int64_t end = std::min(last + margin, size);
  int64_t start = std::max<int64_t>(first - margin, 0);
  int64_t len = std::max<int64_t>(end - start, 0);
  len -= len % ss;  // whole samples only
  return ReplaceFile(path, data.data() + start, size_t(len), st.st_mode) ? 1 : 0;
}

}  // namespace

int16_t SilenceClipLimit(int value) {
  if (value < 1) return 1500;
  if (value > 0x7FFF) return 0x7FFF;
  return int16_t(value);
}

int16_t SilenceClipValue() {
  // Relaxed ordering is enough here: threads racing on the first call each compute the value from
  // the setting and store what they got.
  int v = clipValue.load(std::memory_order_relaxed);
  if (v >= 0) return int16_t(v);
  const int setting = ProfileGetInt("main", "silence_clip_value");
  v = SilenceClipLimit(setting);
  // At the top of the range no sample is loud enough to count as sound.
  if (v == 0x7FFF)
    Log("warning: setting main.silence_clip_value=%d lets no sample count as sound (32766 is the most "
        "that does): every recording is taken as silence",
        setting);
  clipValue.store(v, std::memory_order_relaxed);
  return int16_t(v);
}

int TrimSilence(const char* path, SoundFormat format, int threshold) {
  if (!path) return 0;
  try {
    // Resizing the vector in ReadAll can throw std::bad_alloc for a large file; it becomes a plain
    // failure.
    return Trim(path, format, threshold);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int TrailingSilenceMs(int carry, const void* data, int count, int threshold, SoundFormat format) {
  if (!data || count <= 0) return carry;
  if (threshold < 0 && threshold != -1) return carry;
  if (threshold == -1) threshold = SilenceClipValue();
  int ss = 0;
  SampleReader reader = GetSampleReader(format, &ss);
  int rate = SoundFormatRate(format);
  if (!reader || rate == 0) return carry;
  auto* p = static_cast<const uint8_t*>(data);
  int quiet = 0;
  for (int i = 0; i < count; ++i, p += ss) {
    // Any sound sample discards the silence counted so far, including the carry from earlier
    // blocks.
    if (IsSound(reader(p), threshold)) {
      quiet = 0;
      carry = 0;
    } else {
      ++quiet;
    }
  }
  // quiet / rate truncates, and the remainder is not kept for the next block: 8 kHz, carry 20 and
  // 800 silent samples give 20 + 100 = 120.
  return carry + quiet / rate;
}

uint32_t MeanSampleLevel(const void* data, int count, SoundFormat format) {
  int ss = 0;
  SampleReader reader = GetSampleReader(format, &ss);
  if (!data || count <= 0 || !reader) return 0;
  auto* p = static_cast<const uint8_t*>(data);
  uint64_t sum = 0;
  for (int i = 0; i < count; ++i, p += ss) {
    int v = reader(p);
    // Summed in 64 bits, because count times 32768 would overflow 32 bits past 131072 samples.
    sum += uint32_t(v < 0 ? -v : v);
  }
  uint32_t mean = uint32_t(sum / uint32_t(count));
  Log("%u", mean);
  return mean;
}

int WriteSilenceFile(const char* path, SoundFormat format, int ms) {
  if (!path) return 0;
  const int fd = PlatformCreateSharedFile(path, 0);
  FILE* f = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (!f) {
    if (fd >= 0) close(fd);
    return 0;
  }
  uint8_t chunk[2048];
  size_t chunkSize;
  switch (SoundFormatEncoding(format)) {
    case SOUND_PCM16: chunkSize = 1024; break;
    case SOUND_PCM16_STEREO: chunkSize = 2048; break;
    case SOUND_ALAW: case SOUND_MULAW: case SOUND_ALAW_REV: chunkSize = 512; break;
    default:
      fclose(f);
      return 0;
  }
  int16_t zero[512] = {};
  SoundEncode(format, zero, 512, chunk);
  int64_t n = int64_t(SoundFormatRate(format)) * ms;
  // Rounds up to whole blocks: 8 kHz and 100 ms give n 800 and two chunks, that is 1024 samples.
  int64_t chunks = n > 0 ? (n - 1) / 512 + 1 : 0;
  bool ok = true;
  for (int64_t i = 0; ok && i < chunks; ++i) ok = fwrite(chunk, 1, chunkSize, f) == chunkSize;
  return FileCloseWritten(f, path, ok) ? 1 : 0;
}
