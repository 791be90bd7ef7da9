// Stand-in TTS adapters for speakpost's tests, one library per behaviour
// (FAKE_* definitions). Each notes its calls in the file named by
// $FAKE_TTS_LOG, one line each: "init", "output <text as hex>", "close".
// The working one speaks a second of a 1 kHz tone between half-second
// silences, as raw 16-bit mono at 16 kHz. While it speaks it plants what
// $FAKE_TTS_PLANT names: "link:<path>:<target>" a symbolic link at path,
// "fifo:<path>" a FIFO (the hostile user who changes the folder while
// speakpost runs).
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define TTS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void Note(const std::string& line) {
  const char* path = getenv("FAKE_TTS_LOG");
  if (!path) return;
  if (FILE* f = fopen(path, "a")) {
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
  }
}

}  // namespace

TTS_EXPORT int TtsInit(void) {
  Note("init");
#ifdef FAKE_INIT_FAILS
  return 0;
#else
  return 1;
#endif
}

TTS_EXPORT int TtsClose(void) {
  Note("close");
  return 1;
}

void Plant() {
  const char* plant = getenv("FAKE_TTS_PLANT");
  if (!plant) return;
  const std::string what = plant;
  const size_t colon = what.find(':');
  if (colon == std::string::npos) return;
  const std::string kind = what.substr(0, colon), rest = what.substr(colon + 1);
  if (kind == "fifo") {
    unlink(rest.c_str());
    mkfifo(rest.c_str(), 0666);
  } else if (kind == "link") {
    const size_t split = rest.find(':');
    if (split == std::string::npos) return;
    const std::string at = rest.substr(0, split);
    unlink(at.c_str());
    if (symlink(rest.substr(split + 1).c_str(), at.c_str()) != 0) return;
  }
}

TTS_EXPORT int TtsOutput(const char* text, const char* path) {
  Plant();
  std::string hex;
  for (const char* p = text; *p; ++p) {
    char byte[3];
    snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(*p));
    hex += byte;
  }
  Note("output " + hex);
#ifdef FAKE_OUTPUT_FAILS
  return 0;
#else
  std::vector<int16_t> samples(32000, 0);
  for (int i = 0; i < 16000; ++i)
    samples[8000 + i] = int16_t(12000 * std::sin(2 * M_PI * 1000 * i / 16000.0));
  FILE* f = fopen(path, "wb");
  if (!f) return 0;
  bool ok = fwrite(samples.data(), 2, samples.size(), f) == samples.size();
  return fclose(f) == 0 && ok;
#endif
}

#ifndef FAKE_NO_AUDIOTYPE
TTS_EXPORT uint16_t TtsAudiotype(void) { return 0x110; }
#endif
