// soundpost: the CGI program that imports an uploaded WAV file as a voice
// message. The web server passes "file" (the upload) and "dest" (the voice
// message to write) in the environment; the file becomes raw 8 kHz 16-bit
// linear sound at "dest", trimmed of its silence. The reply is one short
// text on standard output, the exit code tells the result:
//   0 "OK"; 1 "file" missing or not allowed; 2 "dest" missing or not
//   allowed; 3 the file could not be converted.
#include <cstdio>

#include "cgiinput.h"
#include "silence.h"
#include "soundconv.h"

namespace {

constexpr SoundFormat kVoiceFormat = 0x108;  // 16-bit linear mono, 8 kHz
constexpr int kSilenceThreshold = 1500;

int Reply(const char* text, int code) {
  fputs(text, stdout);
  fflush(stdout);
  return code;
}

}  // namespace

int main() {
  CgiDrainInput();

  char file[260];
  char dest[260];
  const int fileParam = CgiReadParam("file", file, sizeof file);
  if (fileParam == CGI_PARAM_MISSING) return Reply("Systemfehler: Parameter 'file' fehlt\n", 1);
  const int destParam = CgiReadParam("dest", dest, sizeof dest);
  if (destParam == CGI_PARAM_MISSING) return Reply("Systemfehler: Parameter 'dest' fehlt\n", 2);
  // Paths that would be cut, or that lead outside the folders CGI programs
  // may use, are refused by name.
  if (fileParam != CGI_PARAM_OK || !CgiPathAllowed(file))
    return Reply("Systemfehler: Parameter 'file' nicht erlaubt\n", 1);
  if (destParam != CGI_PARAM_OK || !CgiPathAllowed(dest))
    return Reply("Systemfehler: Parameter 'dest' nicht erlaubt\n", 2);

  // Source format 0: the format comes from the file's RIFF header.
  if (!ConvertSoundFile(dest, kVoiceFormat, file, 0))
    return Reply("Konvertierungs- oder Formatfehler\n", 3);
  TrimSilence(dest, kVoiceFormat, kSilenceThreshold);
  return Reply("OK", 0);
}
