// The WAV header walk: any input ends (no loop), reads only inside the
// image, and a format it accepts points at samples that lie in the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t offset = 0, bytes = 0;
  SoundFormat f = WavParseHeader(data, size, &offset, &bytes);
  if (f == 0) return 0;
  int encoding = SoundFormatEncoding(f);
  if (encoding != SOUND_PCM16 && encoding != SOUND_PCM16_STEREO && encoding != SOUND_ALAW &&
      encoding != SOUND_MULAW)
    abort();
  if (offset < 44 || offset > size || bytes > size - offset) abort();
  return 0;
}
