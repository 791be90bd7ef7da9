// Conversion of a sound file from one SoundFormat to another, with peak
// scaling of quiet recordings and resampling by linear interpolation.
#pragma once

#include "sound.h"

// Converts the sound file src (format srcFormat) into dst (format
// dstFormat). srcFormat 0, or a src named ".wav" (any case), takes the
// format from the file's RIFF header. A dst named ".wav" gets the 44-byte
// WAV header in front of the data, any other name the bare data (raw
// samples or the MP3 stream). With dst or src null it only tells whether the
// two formats can be converted. 1 done; 0 failed, and then no destination
// file is left behind.
int ConvertSoundFile(const char* dst, SoundFormat dstFormat, const char* src,
                     SoundFormat srcFormat);

// Resamples count samples from rate byte srcRate to dstRate into n output
// samples: linear interpolation to dstRate points per source interval,
// averaged over srcRate points, the accumulator carried across intervals.
// Positions the interpolation does not reach repeat the last value.
void SoundResample(const int16_t* in, size_t count, int srcRate, int dstRate, int16_t* out,
                   size_t n);
