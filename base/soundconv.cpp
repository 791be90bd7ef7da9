#include "soundconv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>
#include <vector>

#include "mp3.h"
#include "wav.h"

namespace {

constexpr int kPeakTarget = 28000;
// Largest file image we build in memory; more cannot be held by a 32-bit
// process anyway.
constexpr uint64_t kMaxOutputBytes = 0x7FFFFFFF;

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// True when the name after the last separator ends in ".wav", in any case.
bool IsWavName(const char* path) {
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  const char* dot = strrchr(base, '.');
  return dot && strcasecmp(dot + 1, "wav") == 0;
}

// Reads bytes [offset, offset + length) of path, at most what the file holds.
bool ReadRange(const char* path, uint64_t offset, uint64_t length, std::vector<uint8_t>& out) {
  File f(fopen(path, "rb"));
  if (!f) return false;
  struct stat st;
  if (fstat(fileno(f.get()), &st) != 0) return false;
  uint64_t size = uint64_t(st.st_size);
  if (offset > size) return false;
  length = std::min(length, size - offset);
  if (length > kMaxOutputBytes) return false;
  out.resize(size_t(length));
  if (fseeko(f.get(), off_t(offset), SEEK_SET) != 0) return false;
  return fread(out.data(), 1, out.size(), f.get()) == out.size();
}

// Writes the whole image; a file that cannot be written completely is removed.
bool WriteFile(const char* path, const std::vector<uint8_t>& data) {
  FILE* f = fopen(path, "wb");
  if (!f) return false;
  struct stat st;
  bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = fflush(f) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  if (!ok && regular) unlink(path);
  return ok;
}

// Raises a quiet recording to the fixed peak; loud or silent ones stay.
void ScalePeak(std::vector<int16_t>& s) {
  int peak = 0;
  for (int16_t v : s) peak = std::max(peak, v < 0 ? -int(v) : int(v));
  if (peak < 1 || peak >= kPeakTarget) return;
  for (int16_t& v : s) v = int16_t(v * kPeakTarget / peak);
}

int Convert(const char* dst, SoundFormat dstFormat, const char* src, SoundFormat srcFormat) {
  uint64_t dataOffset = 0, dataBytes = UINT64_MAX;
  if ((src && IsWavName(src)) || srcFormat == 0) {
    srcFormat = ReadWavHeader(src, &dataOffset, &dataBytes);
    if (!srcFormat) return 0;
  }
  int srcSize = 0, dstSize = 0;
  if (!GetSampleReader(srcFormat, &srcSize) || !GetSampleWriter(dstFormat, &dstSize)) return 0;
  if (!dst || !src) return 1;
  int srcRate = SoundFormatRate(srcFormat), dstRate = SoundFormatRate(dstFormat);
  if (srcRate == 0 || dstRate == 0) return 0;

  std::vector<uint8_t> raw;
  if (!ReadRange(src, dataOffset, dataBytes, raw)) return 0;
  size_t count = raw.size() / size_t(srcSize);
  if (count == 0) return 0;
  std::vector<int16_t> samples(count);
  SoundDecode(srcFormat, raw.data(), count, samples.data());
  std::vector<uint8_t>().swap(raw);

  ScalePeak(samples);

  // One sample fewer than the rate ratio gives; a single source sample at a
  // lower rate would give -1, which is no output at all.
  int64_t n = int64_t(uint64_t(count) * uint64_t(dstRate) / uint64_t(srcRate)) - 1;
  if (n < 0) n = 0;
  if (uint64_t(n) * 4 + WAV_HEADER_SIZE > kMaxOutputBytes) return 0;
  std::vector<int16_t> out;
  if (dstRate == srcRate) {
    samples.resize(size_t(n));
    out.swap(samples);
  } else {
    out.resize(size_t(n));
    SoundResample(samples.data(), count, srcRate, dstRate, out.data(), out.size());
    std::vector<int16_t>().swap(samples);
  }

  bool wav = IsWavName(dst);
  size_t head = wav ? WAV_HEADER_SIZE : 0;
  std::vector<uint8_t> file;
  if (SoundFormatEncoding(dstFormat) == SOUND_MP3) {
    uint32_t bytes = 0;
    std::unique_ptr<uint8_t, decltype(&free)> mp3(
        EncodeMp3(out.data(), SoundFormat(0x100 | dstRate), uint32_t(out.size()), &bytes), free);
    if (!mp3) return 0;
    file.resize(head + bytes);
    memcpy(file.data() + head, mp3.get(), bytes);
  } else {
    file.resize(head + out.size() * size_t(dstSize));
    SoundEncode(dstFormat, out.data(), out.size(), file.data() + head);
  }
  if (wav) WavMakeHeader(file.data(), dstFormat, uint32_t(file.size() - head));
  return WriteFile(dst, file) ? 1 : 0;
}

}  // namespace

void SoundResample(const int16_t* in, size_t count, int srcRate, int dstRate, int16_t* out,
                   size_t n) {
  const int L = dstRate, M = srcRate;
  size_t k = 0;
  int64_t acc = 0;
  int points = 0;
  // Within an interval the points are v, v + d, v + 2d ...; runs of points
  // up to the next output sample are summed in closed form.
  for (size_t i = 0; i + 1 < count && k < n; ++i) {
    int v0 = in[i];
    int d = (in[i + 1] - in[i]) / L;
    int j = 0;
    while (j < L && k < n) {
      int r = std::min(L - j, M - points);
      int64_t v = v0 + int64_t(j) * d;
      acc += r * v + int64_t(d) * (int64_t(r) * (r - 1) / 2);
      points += r;
      j += r;
      if (points == M) {
        out[k++] = int16_t(acc / M);
        acc = 0;
        points = 0;
      }
    }
  }
  int16_t last = k ? out[k - 1] : (count ? in[count - 1] : 0);
  std::fill(out + k, out + n, last);
}

int ConvertSoundFile(const char* dst, SoundFormat dstFormat, const char* src,
                     SoundFormat srcFormat) {
  try {
    return Convert(dst, dstFormat, src, srcFormat);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}
