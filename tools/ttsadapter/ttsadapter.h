// The text-to-speech adapter: a library that speakpost loads at run time
// (profile key tts.dll) and calls through these four entry points, looked up
// by name. Ours speaks German through espeak-ng and writes raw 16-bit mono
// samples at the synthesiser's rate.
#pragma once
#include <cstdint>

#define TTS_EXPORT extern "C" __attribute__((visibility("default")))

// Starts the synthesiser with the German voice; nonzero when it is ready.
TTS_EXPORT int TtsInit(void);
// Stops the synthesiser; callable also when TtsInit failed or was never
// called. Always 1.
TTS_EXPORT int TtsClose(void);
// Speaks text (Latin-1) into the file at path, which is created or emptied:
// raw samples of the format TtsAudiotype gives, no header. Nonzero when
// speech was written whole; 0 before TtsInit, for an empty or null
// argument, when no sound came out or the file could not be written.
TTS_EXPORT int TtsOutput(const char* text, const char* path);
// The SoundFormat of what TtsOutput writes: 16-bit linear mono (encoding 1)
// with the synthesiser's rate in kHz; 0 before TtsInit.
TTS_EXPORT uint16_t TtsAudiotype(void);

// The entry points' types, for a program that looks them up.
using TtsInitFn = int (*)(void);
using TtsCloseFn = int (*)(void);
using TtsOutputFn = int (*)(const char* text, const char* path);
using TtsAudiotypeFn = uint16_t (*)(void);
