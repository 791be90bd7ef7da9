#include "ttsadapter.h"

#include <espeak-ng/speak_lib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "strhelpers.h"

namespace {

// The synthesiser is process-wide; the adapter serves one caller at a time.
int g_rate = 0;  // samples a second, 0 while not started

// Where the synthesiser's samples go during one TtsOutput.
struct Sink {
  FILE* file = nullptr;
  size_t samples = 0;
  bool failed = false;
};
Sink* g_sink = nullptr;

// Called by espeak-ng with each block of samples; a nonzero result stops the
// synthesis.
int OnSamples(short* wav, int count, espeak_EVENT*) {
  if (!g_sink || g_sink->failed) return 1;
  if (wav && count > 0) {
    // The samples are 16-bit in the machine's order, which is little-endian
    // here, as the raw format wants.
    if (fwrite(wav, sizeof(short), size_t(count), g_sink->file) != size_t(count)) {
      g_sink->failed = true;
      return 1;
    }
    g_sink->samples += size_t(count);
  }
  return 0;
}

}  // namespace

int TtsInit(void) {
  if (g_rate > 0) return 1;
  // DONT_EXIT: a missing voice data folder is a failure here, never the end
  // of the calling process.
  int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
  if (rate <= 0) return 0;
  espeak_SetSynthCallback(OnSamples);
  if (espeak_SetVoiceByName("de") != EE_OK) {
    espeak_Terminate();
    return 0;
  }
  g_rate = rate;
  return 1;
}

int TtsClose(void) {
  if (g_rate > 0) {
    espeak_Terminate();
    g_rate = 0;
  }
  return 1;
}

int TtsOutput(const char* text, const char* path) {
  if (g_rate <= 0 || !text || !*text || !path || !*path) return 0;
  std::string utf8(2 * strlen(text) + 1, '\0');
  Latin1ToUtf8(utf8.data(), text);
  utf8.resize(strlen(utf8.c_str()));
  Sink sink;
  sink.file = fopen(path, "wb");
  if (!sink.file) return 0;
  g_sink = &sink;
  // Plain text: no SSML, so markup in the text is spoken, never obeyed.
  espeak_ERROR err = espeak_Synth(utf8.c_str(), utf8.size() + 1, 0, POS_CHARACTER, 0,
                                  espeakCHARS_UTF8, nullptr, nullptr);
  if (err == EE_OK) err = espeak_Synchronize();
  g_sink = nullptr;
  bool ok = err == EE_OK && !sink.failed && sink.samples > 0;
  if (fclose(sink.file) != 0) ok = false;
  return ok ? 1 : 0;
}

uint16_t TtsAudiotype(void) {
  if (g_rate <= 0) return 0;
  // 22050 Hz counts as 22 samples a millisecond, as the sound library's rate
  // byte does for WAV files.
  return uint16_t(0x100 | (((g_rate + 500) / 1000) & 0xFF));
}
