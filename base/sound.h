// Sound formats: the 16-bit SoundFormat code and the per-format sample
// readers and writers, all going through a 16-bit linear intermediate.
#pragma once
#include <cstddef>
#include <cstdint>

// High byte: the encoding; low byte: the sample rate in kHz (8, 11, 16 ...).
using SoundFormat = uint16_t;

enum SoundEncoding : int {
  SOUND_PCM16 = 1,        // 16-bit signed little-endian mono
  SOUND_ALAW = 2,         // G.711 A-law
  SOUND_MULAW = 3,        // G.711 mu-law
  SOUND_ALAW_REV = 4,     // A-law with the bits of each byte reversed
  SOUND_PCM16_STEREO = 5, // 16-bit, left then right
  SOUND_MP3 = 6,          // write side only: a linear buffer to be encoded
};

inline int SoundFormatEncoding(SoundFormat format) { return format >> 8; }
inline int SoundFormatRate(SoundFormat format) { return format & 0xFF; }

// Takes a pointer to one encoded sample and gives its 16-bit linear value.
using SampleReader = int16_t (*)(const uint8_t* src);
// Stores one encoded sample of a 16-bit linear value at dst.
using SampleWriter = void (*)(uint8_t* dst, int16_t value);

// The reader of the format's encoding (encodings 1 to 5), or null. Stores
// the bytes a sample takes (0 when there is no reader) when sampleSize is
// given. Only the high byte of the format is looked at.
SampleReader GetSampleReader(SoundFormat format, int* sampleSize);
// The writer of the format's encoding (encodings 1 to 6; MP3 gets the
// 16-bit linear writer), or null; sampleSize as for the reader.
SampleWriter GetSampleWriter(SoundFormat format, int* sampleSize);
// Samples held by that many bytes: bytes/2 for encoding 1, bytes/4 for
// encoding 5, the byte count for every other encoding.
uint32_t SoundSampleCount(SoundFormat format, uint32_t bytes);
// Converts count samples between two formats of the same rate in memory.
// 1 done (also for count 0, and when a buffer is null: then it only tells
// whether the conversion is possible); 0 when the rates differ or a format
// has no reader (source) or writer (destination).
int ConvertSamples(void* dst, SoundFormat dstFormat, const void* src, SoundFormat srcFormat,
                   int count);

// Decodes count samples of a format that has a reader into dst; false when
// it has none.
bool SoundDecode(SoundFormat format, const uint8_t* src, size_t count, int16_t* dst);
// Encodes count linear samples into a format that has a writer; false when
// it has none.
bool SoundEncode(SoundFormat format, const int16_t* src, size_t count, uint8_t* dst);
