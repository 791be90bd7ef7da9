// MP3 encoding of 16-bit linear sound through the LAME library, which is
// loaded at run time by its absolute path in the platform's library folder:
// a machine without it simply has no MP3 encoder.
#pragma once
#include <cstdint>

#include "sound.h"

// Encodes samples 16-bit linear samples (frames: left/right pairs for
// stereo) of format (encoding 1 mono or 5 stereo; the rate byte gives the
// rate, 11, 22 and 44 meaning 11025, 22050 and 44100 Hz) into a bare MPEG
// audio frame stream: no ID3 tag, no Xing/Info frame. Gives a buffer from
// malloc that the caller frees, its length in *bytes (may be null); null
// when there is no input, the format is not 16-bit linear, the encoder is
// missing or it fails.
uint8_t* EncodeMp3(const int16_t* pcm, SoundFormat format, uint32_t samples, uint32_t* bytes);

// The path the encoder library is loaded from on first use. Tests point it
// elsewhere before the first encoding to reach the "codec missing" road.
void Mp3SetLibraryPath(const char* path);
