/*
 * Reads and writes little-endian RIFF/WAVE headers. ParseWav reads a header from two kinds of
 * source, a file read through seeks and an image in memory, each given as a readAt callback that
 * fails on a short read. It checks the RIFF, WAVE and "fmt " tags, walks the chunks to "data",
 * maps format tag, channels and bits to an encoding, and packs that with the rate in kHz into a
 * SoundFormat. WavMakeHeader builds the fixed 44-byte header the other way round.
 */
#include "wav.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "files.h"

namespace {

uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}
void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }

// The header walk over any source that can read n bytes at an offset.
// readAt(offset, buf, n) gives true when all n bytes were read.
template <typename ReadAt>
SoundFormat ParseWav(ReadAt readAt, uint64_t fileSize, uint64_t* dataOffset,
                     uint64_t* dataBytes) {
  uint8_t head[36];
  // The 36 bytes hold the 12-byte RIFF header, the 8-byte header of the "fmt " chunk and the first
  // 16 bytes of that chunk.
  if (!readAt(0, head, sizeof head)) return 0;
  if (memcmp(head, "RIFF", 4) || memcmp(head + 8, "WAVE", 4) || memcmp(head + 12, "fmt ", 4))
    return 0;
  uint64_t fmtSize = Get32(head + 16);
  if (fmtSize < 16) return 0;

  // Each step moves forward by at least 8 bytes and every read is checked,
  // so a crafted size ends the walk at the end of the file.
  uint64_t pos = 20 + fmtSize + (fmtSize & 1);
  uint64_t size;
  for (;;) {
    uint8_t chunk[8];
    // pos starts past the "fmt " chunk, padded to an even offset: fmtSize 16 gives 36, and 17 or
    // 18 give 38. Chunk sizes are at most 2^32 - 1 while pos has 64 bits, so pos cannot wrap.
    if (pos > fileSize || !readAt(pos, chunk, sizeof chunk)) return 0;
    size = Get32(chunk + 4);
    pos += 8;
    if (!memcmp(chunk, "data", 4)) break;
    pos += size + (size & 1);
  }
  // The last successful read ended at pos, so pos is at most fileSize and rest cannot wrap.
  uint64_t rest = fileSize - pos;

  uint16_t tag = Get16(head + 20);
  uint16_t channels = Get16(head + 22);
  uint32_t rate = Get32(head + 24);
  uint16_t bits = Get16(head + 34);
  int encoding = 0;
  // Tags 1, 6 and 7 are the WAVE format codes for PCM, A-law and mu-law; any other combination
  // gives 0.
  if (tag == 1 && channels == 1 && bits == 16)
    encoding = SOUND_PCM16;
  else if (tag == 1 && channels == 2 && bits == 16)
    encoding = SOUND_PCM16_STEREO;
  else if (tag == 6 && channels == 1 && bits == 8)
    encoding = SOUND_ALAW;
  else if (tag == 7 && channels == 1 && bits == 8)
    encoding = SOUND_MULAW;
  if (!encoding) return 0;

  if (dataOffset) *dataOffset = pos;
  if (dataBytes) *dataBytes = size > 0 && size <= rest ? size : rest;
  // The rate is rounded to whole kHz and kept in the low byte: 8000 gives 8, 11025 gives 11 and
  // 22050 gives 22. Above 255 kHz only the low 8 bits remain.
  unsigned rateByte = unsigned((uint64_t(rate) + 500) / 1000) & 0xFF;
  return SoundFormat(encoding << 8 | rateByte);
}

}  // namespace

SoundFormat ReadWavHeader(const char* path, uint64_t* dataOffset, uint64_t* dataBytes) {
  if (!path) return 0;
  FileHandle f(fopen(path, "rb"));
  if (!f) return 0;
  struct stat st;
  // Only a regular file is parsed, and its size comes from the same open descriptor that the reads
  // use.
  if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  auto readAt = [&](uint64_t offset, uint8_t* buf, size_t n) {
    return fseeko(f.get(), off_t(offset), SEEK_SET) == 0 && fread(buf, 1, n, f.get()) == n;
  };
  return ParseWav(readAt, uint64_t(st.st_size), dataOffset, dataBytes);
}

SoundFormat WavParseHeader(const uint8_t* data, size_t size, uint64_t* dataOffset,
                           uint64_t* dataBytes) {
  if (!data) return 0;
  auto readAt = [&](uint64_t offset, uint8_t* buf, size_t n) {
    // offset is checked first so that size - offset cannot wrap; n must then fit in what is left.
    if (offset > size || n > size - offset) return false;
    memcpy(buf, data + offset, n);
    return true;
  };
  return ParseWav(readAt, size, dataOffset, dataBytes);
}

void WavMakeHeader(uint8_t header[WAV_HEADER_SIZE], SoundFormat format, uint32_t dataBytes) {
  int encoding = SoundFormatEncoding(format);
  uint32_t khz = SoundFormatRate(format);
  uint16_t tag = 0, channels = 1, sampleSize = 1;
  switch (encoding) {
    case SOUND_PCM16: tag = 1, sampleSize = 2; break;
    case SOUND_ALAW: tag = 6; break;
    case SOUND_MULAW: tag = 7; break;
    case SOUND_PCM16_STEREO: tag = 1, channels = 2, sampleSize = 2; break;
    default: break;  // bit-reversed A-law and MP3: tag 0, one byte a sample
  }
  uint16_t blockAlign = uint16_t(channels * sampleSize);
  memcpy(header, "RIFF", 4);
  // The RIFF size counts everything after its own 8 bytes, so it is 44 - 8 = 36 plus the samples.
  Put32(header + 4, dataBytes + 36);
  memcpy(header + 8, "WAVEfmt ", 8);
  Put32(header + 16, 16);
  Put16(header + 20, tag);
  Put16(header + 22, channels);
  Put32(header + 24, khz * 1000);
  // The byte rate is samples per second times the block size: PCM16 mono at 8 kHz gives 8000 x 2 =
  // 16000.
  Put32(header + 28, khz * 1000 * blockAlign);
  Put16(header + 32, blockAlign);
  Put16(header + 34, uint16_t(8 * sampleSize));
  memcpy(header + 36, "data", 4);
  Put32(header + 40, dataBytes);
}
