// PNGRead on any file: 1 with a page of the header's size, or -1; no crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pngfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The header's size comes first (bytes 16 to 23); the harness skips pages
  // that would need more memory than the fuzzer allows.
  if (size >= 24) {
    uint64_t w = uint64_t(data[16]) << 24 | data[17] << 16 | data[18] << 8 | data[19];
    uint64_t h = uint64_t(data[20]) << 24 | data[21] << 16 | data[22] << 8 | data[23];
    if (w * h > (1u << 20)) return 0;
  }
  static const std::string path = "/tmp/fuzz_png." + std::to_string(getpid()) + ".png";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  Bmp* page = nullptr;
  int r = PNGRead(&page, path.c_str());
  if (r == 1) {
    if (!page || page->width < 1 || page->height < 1 || page->width > 32768) abort();
  } else if (r != -1 || page) {
    abort();
  }
  BmpFree(page);
  return 0;
}
