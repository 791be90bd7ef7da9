// soundpost: the CGI program that imports an uploaded WAV file as a voice
// message. The web server passes "file" (the upload) and "dest" (the voice
// message to write) in the environment; the file becomes raw 8 kHz 16-bit
// linear sound at "dest", trimmed of its silence. The reply is one short
// text on standard output, the exit code tells the result:
//   0 "OK"; 1 "file" missing or not allowed; 2 "dest" missing or not
//   allowed; 3 the file could not be converted.
// The upload is read only as a regular file; the message is made in a
// private work folder beside "dest" and renamed into place (cgiinput.h).
#include <unistd.h>

#include <cstdio>
#include <string>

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

int Import(const char* file, const char* dest) {
  // A link, FIFO or other non-regular file as the upload is refused; one
  // that cannot be opened is a file that cannot be converted.
  const int in = CgiOpenInput(file);
  if (in == CGI_INPUT_REFUSED) return Reply("Systemfehler: Parameter 'file' nicht erlaubt\n", 1);
  CgiOutput out;
  const int opened = CgiOutputOpen(dest, "soundpost", &out);
  int code = 3;
  if (opened == CGI_OUTPUT_REFUSED) {
    code = Reply("Systemfehler: Parameter 'dest' nicht erlaubt\n", 2);
  } else if (opened == CGI_OUTPUT_OK && in >= 0) {
    // The upload through its descriptor, the message in the work folder.
    const std::string source = "/proc/self/fd/" + std::to_string(in);
    const std::string made = "/proc/self/fd/" + std::to_string(out.out) + "/" + out.name;
    // Source format 0: the format comes from the file's RIFF header.
    if (ConvertSoundFile(made.c_str(), kVoiceFormat, source.c_str(), 0)) {
      TrimSilence(made.c_str(), kVoiceFormat, kSilenceThreshold);
      if (CgiOutputPlace(&out, out.name.c_str())) code = Reply("OK", 0);
    }
  }
  if (code == 3) Reply("Konvertierungs- oder Formatfehler\n", 3);
  CgiOutputClose(&out);
  if (in >= 0) close(in);
  return code;
}

}  // namespace

int main() {
  CgiEndOnSignals(nullptr);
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
  return Import(file, dest);
}
