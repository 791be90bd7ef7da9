#include "speakpost.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "appdata.h"
#include "cgiinput.h"
#include "files.h"
#include "log.h"
#include "profile.h"
#include "silence.h"
#include "soundconv.h"
#include "strhelpers.h"
#include "sysinfo.h"
#include "ttsadapter.h"

namespace {

// The voice-message format written to "dest": 16-bit linear mono, 8 kHz.
constexpr SoundFormat kVoiceFormat = 0x108;
// Silence threshold of the adapter's output: synthetic speech has no noise
// floor, so a low one keeps soft word ends.
constexpr int kTtsSilence = 200;
// Oldest adapter file version that fits: 3.0 (the high half of the version).
constexpr uint32_t kMinAdapterVersion = 0x30000;

// The adapter: the library and its four entry points.
struct TtsAdapter {
  void* library = nullptr;
  TtsInitFn init = nullptr;
  TtsCloseFn close = nullptr;
  TtsOutputFn output = nullptr;
  TtsAudiotypeFn audiotype = nullptr;
};
TtsAdapter g_tts;
char g_ttsError[260];

void SetTtsError(const char* text) { StrLCopy(g_ttsError, text, sizeof g_ttsError); }

// The path of an entry of an open folder, through its descriptor.
std::string InFolder(int folder, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

// Creates a new empty file "VM_<hex>.tmp" in the open folder (the request's
// private work folder), only for this user; its path goes into path. 1, or
// 0 when none could be made.
int CreateVoiceTempFile(int folder, std::string* path) {
  for (int tries = 0; tries < 1000; tries++) {
    uint32_t n = 0;
    RandomBytes(&n, sizeof n);
    char name[32];
    snprintf(name, sizeof name, "VM_%08X.tmp", n);
    int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return 0;
    close(fd);
    *path = InFolder(folder, name);
    return 1;
  }
  return 0;
}

// Speaks text into the voice message at dest: the speech goes into a
// temporary file of a private work folder beside dest, is trimmed and
// converted there, and the message is renamed into place.
void Speak(char* text, const char* dest) {
  CgiOutput out;
  const int opened = CgiOutputOpen(dest, "speakpost", &out);
  std::string temp;
  if (opened == CGI_OUTPUT_REFUSED) {
    PrintText("Parameter 'dest' nicht erlaubt");
  } else if (opened != CGI_OUTPUT_OK || !CreateVoiceTempFile(out.work, &temp) ||
             !g_tts.output(text, temp.c_str())) {
    PrintText("Fehler beim Erzeugen der Sprachausgabe");
  } else {
    const SoundFormat format = g_tts.audiotype();
    TrimSilence(temp.c_str(), format, kTtsSilence);
    const std::string made = InFolder(out.out, out.name);
    if (ConvertSoundFile(made.c_str(), kVoiceFormat, temp.c_str(), format) &&
        CgiOutputPlace(&out, out.name.c_str()))
      PrintText("OK");
    else
      PrintText("Fehler beim Konvertieren der TTS-Ausgabe");
  }
  // The temporary file goes with the work folder.
  CgiOutputClose(&out);
}

// The end of every run: the adapter closed and unloaded, the reply flushed.
int Finish() {
  UnloadTtsAdapter();
  fflush(stdout);
  return 0;
}

}  // namespace

int LoadTtsAdapter() {
  if (g_tts.library) return 1;
  g_tts = TtsAdapter{};
  g_ttsError[0] = 0;
  char path[260];
  ProfileGetPath("tts", "dll", path, sizeof path);
  if (!*path) {
    SetTtsError("TTS error: adapter not specified in config file");
    return 0;
  }
  if (!FileExists(path)) {
    // The text is cut to fit, as every adapter error text is.
    SetTtsError(("TTS error: adapter '" + std::string(path) + "' not found").c_str());
    return 0;
  }
  uint32_t version = 0;
  if (FileVersion(path, &version, nullptr) && version < kMinAdapterVersion) {
    SetTtsError("TTS error: conflicting product and adapter versions");
    return 0;
  }
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    SetTtsError("TTS error loading adapter");
    return 0;
  }
  g_tts.library = library;
  g_tts.init = reinterpret_cast<TtsInitFn>(dlsym(library, "TtsInit"));
  if (g_tts.init) g_tts.close = reinterpret_cast<TtsCloseFn>(dlsym(library, "TtsClose"));
  if (g_tts.close) g_tts.output = reinterpret_cast<TtsOutputFn>(dlsym(library, "TtsOutput"));
  if (g_tts.output)
    g_tts.audiotype = reinterpret_cast<TtsAudiotypeFn>(dlsym(library, "TtsAudiotype"));
  if (!g_tts.audiotype) {
    // Nothing of an incomplete adapter is called, not even its TtsClose.
    SetTtsError("TTS error: function not found, incompatible adapter");
    dlclose(library);
    g_tts = TtsAdapter{};
    return 0;
  }
  return g_tts.init();
}

const char* TtsAdapterError() { return g_ttsError; }

void UnloadTtsAdapter() {
  if (g_tts.close) g_tts.close();
  if (g_tts.library) dlclose(g_tts.library);
  g_tts = TtsAdapter{};
}

int PrintText(const char* text) { return printf("%s", text); }

int main() {
  CgiEndOnSignals(nullptr);
  CgiDrainInput();

  static char text[4096];
  char kvpFileName[260];
  char dest[260];
  const int textParam = CgiReadParam("text", text, sizeof text);
  if (textParam == CGI_PARAM_MISSING) {
    PrintText("Parameter 'text' fehlt");
    return Finish();
  }
  if (textParam == CGI_PARAM_TOO_LONG) {
    PrintText("Text zu lang");
    return Finish();
  }
  // Only its presence counts (a value too long for the buffer is present).
  if (CgiReadParam("KVP_FILENAME", kvpFileName, sizeof kvpFileName) == CGI_PARAM_MISSING) {
    PrintText("Parameter 'KVP_FILENAME' fehlt");
    return Finish();
  }
  const int destParam = CgiReadParam("dest", dest, sizeof dest);
  if (destParam == CGI_PARAM_MISSING) {
    PrintText("Parameter 'dest' fehlt");
    return Finish();
  }

  // From here on this process writes no log, and holds "MutexNoLog".
  LogSetMode(LOG_MODE_OFF);

  // A destination that would be cut, or that lies outside the folders CGI
  // programs may write, is refused before anything is spoken.
  if (destParam != CGI_PARAM_OK || !CgiPathAllowed(dest)) {
    PrintText("Parameter 'dest' nicht erlaubt");
    return Finish();
  }

  if (!LoadTtsAdapter()) {
    PrintText(TtsAdapterError());
    return Finish();
  }

  Utf8ToLatin1(text);
  Speak(text, dest);
  return Finish();
}
