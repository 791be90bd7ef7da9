#include "soundconv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>
#include <utility>
#include <vector>

#include "files.h"
#include "mp3.h"
#include "sharedfile.h"
#include "wav.h"

namespace {

constexpr int kPeakTarget = 28000;
// Largest file image we build in memory; more cannot be held by a 32-bit
// process anyway.
constexpr uint64_t kMaxOutputBytes = 0x7FFFFFFF;

bool IsWavName(const char* path) {
  const char* ext = FileExtension(path);
  return ext && strcasecmp(ext, "wav") == 0;
}

// Reads and decodes the samples held by bytes [offset, offset + length) of
// path (at most what the file holds).
bool ReadSamples(const char* path, SoundFormat format, int sampleSize, uint64_t offset,
                 uint64_t length, std::unique_ptr<int16_t[]>& samples, size_t& count) {
  FileHandle f(fopen(path, "rb"));
  if (!f) return false;
  struct stat st;
  if (fstat(fileno(f.get()), &st) != 0) return false;
  uint64_t size = uint64_t(st.st_size);
  if (offset > size) return false;
  length = std::min(length, size - offset);
  if (length > kMaxOutputBytes) return false;
  count = size_t(length) / size_t(sampleSize);
  if (count == 0 || fseeko(f.get(), off_t(offset), SEEK_SET) != 0) return false;
  samples.reset(new int16_t[count]);
  if (SoundFormatEncoding(format) == SOUND_PCM16 && std::endian::native == std::endian::little)
    return fread(samples.get(), 2, count, f.get()) == count;
  std::unique_ptr<uint8_t[]> raw(new uint8_t[count * size_t(sampleSize)]);
  if (fread(raw.get(), size_t(sampleSize), count, f.get()) != count) return false;
  SoundDecode(format, raw.get(), count, samples.get());
  return true;
}

// Writes head and data as the whole file; a file that cannot be written
// completely is removed.
bool WriteFile(const char* path, const uint8_t* head, size_t headLen, const uint8_t* data,
               size_t dataLen) {
  const int fd = PlatformCreateSharedFile(path, 0);
  FILE* f = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (!f) {
    if (fd >= 0) close(fd);
    return false;
  }
  bool ok = fwrite(head, 1, headLen, f) == headLen && fwrite(data, 1, dataLen, f) == dataLen;
  return FileCloseWritten(f, path, ok);
}

// Raises a quiet recording to the fixed peak; loud or silent ones stay.
void ScalePeak(int16_t* s, size_t count) {
  int peak = 0;
  for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(int(s[i])));
  if (peak < 1 || peak >= kPeakTarget) return;
  // One division per sample value rather than per sample.
  std::vector<int16_t> scaled(65536);
  for (int v = -peak; v <= peak; ++v) scaled[uint16_t(v)] = int16_t(v * kPeakTarget / peak);
  for (size_t i = 0; i < count; ++i) s[i] = scaled[uint16_t(s[i])];
}

// The interpolation proper; gives the number of output samples made. With
// the rates as constants (CL, CM not 0) the divisions become multiplications.
template <int CL, int CM>
size_t Interpolate(const int16_t* in, size_t count, int srcRate, int dstRate, int16_t* out,
                   size_t n) {
  const int L = CL ? CL : dstRate, M = CM ? CM : srcRate;
  size_t k = 0;
  int acc = 0;  // at most M points of 16-bit values: fits 32 bits
  int points = 0;
  // Within an interval the points are v, v + d, v + 2d ...; a run of r
  // points up to the next output sample sums to r * v + d * r(r-1)/2, whose
  // second term stays within L steps of d, that is within 255 * 65535.
  for (size_t i = 0; i + 1 < count && k < n; ++i) {
    int v0 = in[i];
    int d = (in[i + 1] - v0) / L;
    int j = 0;
    while (j < L && k < n) {
      int r = std::min(L - j, M - points);
      acc += r * (v0 + j * d) + d * (r * (r - 1) / 2);
      points += r;
      j += r;
      if (points == M) {
        out[k++] = int16_t(acc / M);
        acc = 0;
        points = 0;
      }
    }
  }
  return k;
}

using InterpolateFn = size_t (*)(const int16_t*, size_t, int, int, int16_t*, size_t);

template <int A, int B>
constexpr std::pair<int, InterpolateFn> Pair() {
  return {A << 8 | B, Interpolate<B, A>};
}

// Rate pairs with a specialised loop: to and from 8 and 16 kHz.
InterpolateFn ResampleFor(int srcRate, int dstRate) {
  static constexpr std::pair<int, InterpolateFn> kPairs[] = {
      Pair<8, 11>(),  Pair<8, 12>(),  Pair<8, 16>(),  Pair<8, 22>(),  Pair<8, 24>(),
      Pair<8, 32>(),  Pair<8, 44>(),  Pair<8, 48>(),  Pair<11, 8>(),  Pair<12, 8>(),
      Pair<16, 8>(),  Pair<22, 8>(),  Pair<24, 8>(),  Pair<32, 8>(),  Pair<44, 8>(),
      Pair<48, 8>(),  Pair<16, 11>(), Pair<16, 12>(), Pair<16, 22>(), Pair<16, 24>(),
      Pair<16, 32>(), Pair<16, 44>(), Pair<16, 48>(), Pair<11, 16>(), Pair<12, 16>(),
      Pair<22, 16>(), Pair<24, 16>(), Pair<32, 16>(), Pair<44, 16>(), Pair<48, 16>(),
  };
  for (auto& [key, fn] : kPairs)
    if (key == (srcRate << 8 | dstRate)) return fn;
  return Interpolate<0, 0>;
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

  std::unique_ptr<int16_t[]> samples;
  size_t count = 0;
  if (!ReadSamples(src, srcFormat, srcSize, dataOffset, dataBytes, samples, count)) return 0;
  ScalePeak(samples.get(), count);

  // One sample fewer than the rate ratio gives; a single source sample at a
  // lower rate would give -1, which is no output at all.
  int64_t n64 = int64_t(uint64_t(count) * uint64_t(dstRate) / uint64_t(srcRate)) - 1;
  if (n64 < 0) n64 = 0;
  if (uint64_t(n64) * 4 + WAV_HEADER_SIZE > kMaxOutputBytes) return 0;
  size_t n = size_t(n64);
  std::unique_ptr<int16_t[]> out;
  if (dstRate == srcRate) {
    out = std::move(samples);  // its first n samples
  } else {
    out.reset(new int16_t[std::max<size_t>(n, 1)]);
    SoundResample(samples.get(), count, srcRate, dstRate, out.get(), n);
    samples.reset();
  }

  uint8_t header[WAV_HEADER_SIZE];
  size_t headLen = IsWavName(dst) ? WAV_HEADER_SIZE : 0;
  std::unique_ptr<uint8_t, decltype(&free)> mp3(nullptr, free);
  std::unique_ptr<uint8_t[]> encoded;
  const uint8_t* data;
  size_t dataLen;
  if (SoundFormatEncoding(dstFormat) == SOUND_MP3) {
    uint32_t bytes = 0;
    mp3.reset(EncodeMp3(out.get(), SoundFormat(0x100 | dstRate), uint32_t(n), &bytes));
    if (!mp3) return 0;
    data = mp3.get(), dataLen = bytes;
  } else {
    dataLen = n * size_t(dstSize);
    encoded.reset(new uint8_t[std::max<size_t>(dataLen, 1)]);
    SoundEncode(dstFormat, out.get(), n, encoded.get());
    data = encoded.get();
  }
  if (headLen) WavMakeHeader(header, dstFormat, uint32_t(dataLen));
  return WriteFile(dst, header, headLen, data, dataLen) ? 1 : 0;
}

}  // namespace

void SoundResample(const int16_t* in, size_t count, int srcRate, int dstRate, int16_t* out,
                   size_t n) {
  size_t k = ResampleFor(srcRate, dstRate)(in, count, srcRate, dstRate, out, n);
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
