// PNGRead on any file: 1 with a page of the header's size, or -1; no crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "pngfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::RunFolder() + "/fuzz_png." + std::to_string(getpid()) + ".png";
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
