/*
 * Converts between the encoded sample formats and 16-bit linear values, one sample at a time
 * through SampleReader and SampleWriter pointers or in bulk through SoundDecode and SoundEncode.
 * Companded encodings go through lookup tables from CodecTablesGet, which are fetched once and
 * kept in a function-local static. Two-byte samples are read and written byte by byte as
 * little-endian, whatever the host order. ConvertSamples chains a reader and a writer, so any two
 * supported encodings meet at the linear value.
 */
#include "sound.h"

#include "codec.h"

namespace {

// The reference is bound on the first call only, as a function-local static with thread-safe
// initialisation; later calls skip CodecTablesGet.
const CodecTables& Tables() {
  static const CodecTables& t = CodecTablesGet();
  return t;
}

// Low byte first, so the result does not depend on host byte order; the int16_t cast wraps 0x8000
// and above to negative values.
inline int16_t Load16(const uint8_t* p) { return int16_t(p[0] | p[1] << 8); }
inline void Store16(uint8_t* p, int16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(uint16_t(v) >> 8);
}

int16_t ReadPcm16(const uint8_t* p) { return Load16(p); }
int16_t ReadALaw(const uint8_t* p) { return Tables().alawDecode[*p]; }
int16_t ReadMuLaw(const uint8_t* p) { return Tables().mulawDecode[*p]; }
int16_t ReadALawRev(const uint8_t* p) { return Tables().alawRevDecode[*p]; }
// Mixes both channels to mono: the sum is taken in int, so it cannot overflow, and the shift
// rounds toward minus infinity, so -3 and 0 give -2.
int16_t ReadStereo(const uint8_t* p) { return int16_t((Load16(p) + Load16(p + 2)) >> 1); }

void WritePcm16(uint8_t* p, int16_t v) { Store16(p, v); }
// Encode tables are indexed by the sample's 16-bit pattern, so -1 uses entry 65535.
void WriteALaw(uint8_t* p, int16_t v) { *p = Tables().alawEncode[uint16_t(v)]; }
void WriteMuLaw(uint8_t* p, int16_t v) { *p = Tables().mulawEncode[uint16_t(v)]; }
void WriteALawRev(uint8_t* p, int16_t v) { *p = Tables().alawRevEncode[uint16_t(v)]; }
void WriteStereo(uint8_t* p, int16_t v) {
  Store16(p, v);
  Store16(p + 2, v);
}

void DecodeTable(const int16_t* table, const uint8_t* src, size_t count, int16_t* dst) {
  for (size_t i = 0; i < count; ++i) dst[i] = table[src[i]];
}
void EncodeTable(const uint8_t* table, const int16_t* src, size_t count, uint8_t* dst) {
  for (size_t i = 0; i < count; ++i) dst[i] = table[uint16_t(src[i])];
}

}  // namespace

SampleReader GetSampleReader(SoundFormat format, int* sampleSize) {
  SampleReader reader = nullptr;
  int size = 0;
  switch (SoundFormatEncoding(format)) {
    case SOUND_PCM16: reader = ReadPcm16, size = 2; break;
    case SOUND_ALAW: reader = ReadALaw, size = 1; break;
    case SOUND_MULAW: reader = ReadMuLaw, size = 1; break;
    case SOUND_ALAW_REV: reader = ReadALawRev, size = 1; break;
    case SOUND_PCM16_STEREO: reader = ReadStereo, size = 4; break;
    default: break;
  }
  // Readers of the companded encodings index the codec tables, so the tables are prepared before
  // any reader is handed out.
  if (reader) InitCodecTables();
  if (sampleSize) *sampleSize = size;
  return reader;
}

SampleWriter GetSampleWriter(SoundFormat format, int* sampleSize) {
  SampleWriter writer = nullptr;
  int size = 0;
  switch (SoundFormatEncoding(format)) {
    case SOUND_PCM16: writer = WritePcm16, size = 2; break;
    case SOUND_ALAW: writer = WriteALaw, size = 1; break;
    case SOUND_MULAW: writer = WriteMuLaw, size = 1; break;
    case SOUND_ALAW_REV: writer = WriteALawRev, size = 1; break;
    case SOUND_PCM16_STEREO: writer = WriteStereo, size = 4; break;
    // MP3 is buffered as 16-bit linear samples for a later encoder.
    case SOUND_MP3: writer = WritePcm16, size = 2; break;
    default: break;
  }
  if (writer) InitCodecTables();
  if (sampleSize) *sampleSize = size;
  return writer;
}

uint32_t SoundSampleCount(SoundFormat format, uint32_t bytes) {
  switch (SoundFormatEncoding(format)) {
    case SOUND_PCM16: return bytes / 2;
    case SOUND_PCM16_STEREO: return bytes / 4;
    // Every encoding other than 1 and 5, unknown ones included, counts one sample per byte.
    default: return bytes;
  }
}

int ConvertSamples(void* dst, SoundFormat dstFormat, const void* src, SoundFormat srcFormat,
                   int count) {
  InitCodecTables();
  if (SoundFormatRate(dstFormat) != SoundFormatRate(srcFormat)) return 0;
  // A count of 0 succeeds before the formats are checked, so it gives 1 even for encodings without
  // a reader or writer.
  if (count == 0) return 1;
  int srcSize = 0, dstSize = 0;
  SampleReader reader = GetSampleReader(srcFormat, &srcSize);
  SampleWriter writer = GetSampleWriter(dstFormat, &dstSize);
  if (!reader || !writer) return 0;
  if (!dst || !src) return 1;
  auto* in = static_cast<const uint8_t*>(src);
  auto* out = static_cast<uint8_t*>(dst);
  // Each sample passes through its 16-bit linear value, so any reader pairs with any writer.
  for (int i = 0; i < count; ++i, in += srcSize, out += dstSize) writer(out, reader(in));
  return 1;
}

bool SoundDecode(SoundFormat format, const uint8_t* src, size_t count, int16_t* dst) {
  const CodecTables& t = Tables();
  switch (SoundFormatEncoding(format)) {
    case SOUND_PCM16:
      for (size_t i = 0; i < count; ++i) dst[i] = Load16(src + 2 * i);
      return true;
    case SOUND_ALAW: DecodeTable(t.alawDecode, src, count, dst); return true;
    case SOUND_MULAW: DecodeTable(t.mulawDecode, src, count, dst); return true;
    case SOUND_ALAW_REV: DecodeTable(t.alawRevDecode, src, count, dst); return true;
    case SOUND_PCM16_STEREO:
      for (size_t i = 0; i < count; ++i) dst[i] = ReadStereo(src + 4 * i);
      return true;
    default: return false;
  }
}

bool SoundEncode(SoundFormat format, const int16_t* src, size_t count, uint8_t* dst) {
  const CodecTables& t = Tables();
  switch (SoundFormatEncoding(format)) {
    case SOUND_PCM16:
    // MP3 data is stored as PCM16, matching the writer that GetSampleWriter gives it.
    case SOUND_MP3:
      for (size_t i = 0; i < count; ++i) Store16(dst + 2 * i, src[i]);
      return true;
    case SOUND_ALAW: EncodeTable(t.alawEncode, src, count, dst); return true;
    case SOUND_MULAW: EncodeTable(t.mulawEncode, src, count, dst); return true;
    case SOUND_ALAW_REV: EncodeTable(t.alawRevEncode, src, count, dst); return true;
    case SOUND_PCM16_STEREO:
      for (size_t i = 0; i < count; ++i) WriteStereo(dst + 4 * i, src[i]);
      return true;
    default: return false;
  }
}
