// Silence of sound files and streams: the silence threshold, trimming of
// leading and trailing silence, trailing silence of a stream, mean level
// and silence files.
//
// A sample u, taken as unsigned 16 bits, counts as sound when
// T < u < 0xFFFF - T: a positive sample above T, a negative one below
// -(T + 1). Lengths use the rate byte as samples per millisecond.
#pragma once
#include <cstdint>

#include "sound.h"

// The silence threshold of the profile (main.silence_clip_value), read once
// per process: below 1 (also missing or empty) gives 1500, above 0x7FFF
// gives 0x7FFF.
int16_t SilenceClipValue();
// The threshold a profile value gives (the limits of SilenceClipValue).
int16_t SilenceClipLimit(int value);
// Cuts the leading and trailing silence of the raw sound file at path,
// keeping half a second on each side (the file's final sample is dropped
// when the margin reaches the end). threshold -1 takes SilenceClipValue();
// any other negative value (as a signed 16-bit number) fails. The trimmed
// sound is written into a new file that then replaces the old one, so a
// failure leaves the old file as it was. A file of 2 GiB or more is
// refused. 1 done (an empty file stays empty), 0 failed.
int TrimSilence(const char* path, SoundFormat format, int threshold);
// Milliseconds of silence at the end of a stream fed in blocks: count
// samples of data in format; carry is the result for the previous block.
// Gives carry for no data, a threshold below 0 other than -1 (which takes
// SilenceClipValue()), a format without reader or a rate byte of 0.
int TrailingSilenceMs(int carry, const void* data, int count, int threshold, SoundFormat format);
// Mean absolute value of count samples (-32768 counts 32768), also written
// to the log as a bare number; 0 for no data or a format without reader.
uint32_t MeanSampleLevel(const void* data, int count, SoundFormat format);
// Writes a raw file of silence of at least rate byte x ms samples, in whole
// blocks of 512 samples. 1 done; 0 when the file cannot be written (nothing
// is left behind) or the encoding has no silence (the file stays empty).
int WriteSilenceFile(const char* path, SoundFormat format, int ms);
