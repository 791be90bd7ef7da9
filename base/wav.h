// RIFF/WAVE files: the header this system reads and the one it writes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "sound.h"

constexpr size_t WAV_HEADER_SIZE = 44;

// Reads the header of a RIFF/WAVE file and gives its SoundFormat, or 0 when
// the file cannot be read or is not 16-bit PCM mono or stereo, A-law or
// mu-law mono. The "fmt " chunk must come first; the chunks after it are
// walked up to "data" (odd sizes padded, 64-bit offsets, never past the end
// of the file). dataOffset (may be null) receives the file offset of the
// first sample; dataBytes (may be null) the length of the samples: the data
// chunk's size when it fits into the file and is not 0, else the rest of
// the file.
SoundFormat ReadWavHeader(const char* path, uint64_t* dataOffset, uint64_t* dataBytes = nullptr);
// As ReadWavHeader, for a file image in memory.
SoundFormat WavParseHeader(const uint8_t* data, size_t size, uint64_t* dataOffset,
                           uint64_t* dataBytes = nullptr);
// Fills the 44-byte header this system writes in front of dataBytes bytes
// of samples of the given format: one 16-byte "fmt " chunk and the "data"
// chunk header; the rate is the rate byte times 1000; MP3 data is described
// with format tag 0, one channel and 8 bits.
void WavMakeHeader(uint8_t header[WAV_HEADER_SIZE], SoundFormat format, uint32_t dataBytes);
