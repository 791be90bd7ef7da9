// docpost: the CGI program that turns an uploaded document into the files of
// a fax. The web server passes "file" (the stored upload), "dest" (the TIFF
// to render, after which every output is named), "redir" and the query text
// in the environment. The fax service renders the document into the TIFF at
// "dest"; docpost waits for it and writes the SFF fax, a PDF, a PNG preview
// and the TIFF of the fax pages next to it. The reply is a redirect, a short
// success page or an error page, in Latin-1 with CRLF line ends; the exit
// code is always 0.
//
// Everything is made in a private work folder beside "dest" (cgiinput.h),
// which is also the current folder of docpost and of the renderer it
// starts: the upload is copied there (read only as a regular file), the
// renderer writes the TIFF into its "out" folder under dest's name, so the
// TIFF waited for is the one this request's render wrote, and the files made
// from it are renamed into place. The work folder goes at the end of the
// run, with whatever a renderer that was stopped or died left in it; a
// signal that ends docpost (TERM, HUP, PIPE) first stops the renderer and
// the program it runs, then removes the work folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgiinput.h"
#include "clock.h"
#include "convert.h"
#include "faxservice.h"
#include "files.h"
#include "lasterror.h"
#include "log.h"
#include "strhelpers.h"

namespace {

constexpr size_t kParamSize = 260;
constexpr uint32_t kWaitLimitMs = 60000;
constexpr uint32_t kWaitStepMs = 1000;
// The upload's copy in the work folder keeps its extension (LibreOffice goes
// by it), when that is a short plain one.
constexpr size_t kMaxExtension = 8;

// Writes the reply lines: each "\n" leaves as CR LF, as a text-mode stream
// writes it.
void Reply(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  fwrite(out.data(), 1, out.size(), stdout);
  fflush(stdout);
}

void SendErrorPage(const char* message) {
  Reply(std::string("status: 500 Internal Server Error\ncontent-type: text/html\n\n<center>\n<h4>") +
        message + "</h4>\n<a href='javascript:history.back();'>Zur\xFC" "ck</a>\n</center>\n");
}

void SendSuccessPage() {
  Reply("status: 200 OK\ncontent-type: text/html\n\n<center>\n<h4>Upload erfolgreich</h4>\n"
        "<a href='javascript:history.back();'>Zur\xFC" "ck</a>\n</center>\n");
}

void SendRedirect(const char* redir, const std::string& query) {
  Reply(std::string("status: 302 Found\nlocation: ") + redir + "?" + query + "\n\n");
}

// 1 when text holds a control byte: it would end the header line it goes
// into and start another.
int HasControlBytes(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p < 0x20 || *p == 0x7F) return 1;
  return 0;
}

// Hands the file to the fax service, which renders it into a TIFF at the
// recipient path. 1 when the job was accepted (its number in *jobId); 0
// after the error page.
int SendFaxDocument(const char* recipient, const char* file, uint32_t* jobId) {
  FaxHandle server = nullptr;
  if (!FaxConnectFaxServerA(nullptr, &server)) {
    SendErrorPage("Verbindung zu Faxdienst fehlgeschlagen");
    return 0;
  }
  FaxJobParam* job = nullptr;
  FaxCoverPageInfo* cover = nullptr;
  int ok = 0;
  if (!FaxCompleteJobParamsA(&job, &cover)) {
    SendErrorPage("Faxparameterabfrage fehlgeschlagen");
  } else {
    job->recipientNumber = recipient;
    job->scheduleAction = JSA_NOW;
    if (FaxSendDocumentA(server, file, job, nullptr, jobId)) {
      ok = 1;
    } else if (GetLastError() == ERROR_INVALID_DATA) {
      SendErrorPage("Faxumwandlung fehlgeschlagen: F\xFCr den angegebenen Dokumententyp ist kein "
                    "geeignetes Programm installiert");
    } else {
      SendErrorPage("Faxumwandlung fehlgeschlagen");
    }
  }
  if (job) FaxFreeBuffer(job);
  if (cover) FaxFreeBuffer(cover);
  FaxClose(server);
  return ok;
}

// Waits for the TIFF that the renderer puts at name in the work folder's
// "out" folder (only this request's renderer writes there, and it renames
// the TIFF there only when it is complete); 1 when it is there, 0 after the
// time-out.
int WaitForTiff(const CgiOutput& out) {
  const uint32_t startTick = ClockTickCount();
  for (;;) {
    struct stat st;
    if (fstatat(out.out, out.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      return 1;
    if (uint32_t(ClockTickCount() - startTick) > kWaitLimitMs) return 0;
    ClockSleep(kWaitStepMs);
  }
}

// The error page for a conversion that wrote only the files in written.
const char* MissingOutputMessage(int written) {
  if (!(written & kFaxOutSff)) return "Faxumwandlung fehlgeschlagen: SFF-Schreibfehler";
  if (!(written & kFaxOutPdf)) return "Faxumwandlung fehlgeschlagen: PDF-Schreibfehler";
  if (!(written & kFaxOutPng)) return "Faxumwandlung fehlgeschlagen: PNG-Schreibfehler";
  return "Faxumwandlung fehlgeschlagen: TIFF-Schreibfehler";
}

// The name of the upload's copy in the work folder: "upload" and the
// upload's extension when it is a short one of letters and digits.
std::string UploadName(const char* file) {
  std::string name = "upload";
  const char* ext = FileExtension(file);
  if (!ext || !*ext || strlen(ext) > kMaxExtension) return name;
  for (const char* p = ext; *p; ++p)
    if (!isalnum(static_cast<unsigned char>(*p))) return name;
  return name + "." + ext;
}

// Copies the open upload into a new file name of the folder work. 1, or 0
// when it could not be written whole (the part is removed).
int CopyUpload(int in, int work, const std::string& name) {
  const int fd = openat(work, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  char block[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = write(fd, block + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
    if (!ok) break;
  }
  ok = close(fd) == 0 && ok;
  if (!ok) unlinkat(work, name.c_str(), 0);
  return ok;
}

// The names the files made from the TIFF at name get: name itself and name
// with each output's extension, as the conversion names them.
std::vector<std::string> OutputNames(const std::string& name) {
  std::vector<std::string> names = {name};
  for (const char* ext : {".sff", ".pdf", ".tif", ".png"}) {
    char other[kParamSize + 8];
    StrLCopy(other, name.c_str(), sizeof other);
    ReplaceExtension(other, sizeof other, ext);
    if (std::find(names.begin(), names.end(), other) == names.end()) names.push_back(other);
  }
  return names;
}

// Renames every file made in the work folder into place, under the folder's
// lock; the written bits (kFaxOut...) of files that did not get there are
// cleared. -1 when the lock could not be had: nothing is placed.
int PlaceOutputs(const CgiOutput& out, int written) {
  if (!CgiOutputLock(&out, 1)) return -1;
  for (const std::string& name : OutputNames(out.name)) {
    if (CgiOutputPlace(&out, name.c_str())) continue;
    const char* ext = FileExtension(name.c_str());
    const int bit = !ext ? 0 : !strcmp(ext, "sff") ? kFaxOutSff : !strcmp(ext, "pdf") ? kFaxOutPdf
                  : !strcmp(ext, "tif") ? kFaxOutTif : !strcmp(ext, "png") ? kFaxOutPng : 0;
    written &= ~bit;
  }
  CgiOutputLock(&out, 0);
  return written;
}

// Waits for the job's TIFF, converts it, puts the files in place and
// replies. A job that gives no TIFF in time is stopped.
void Finish(const CgiOutput& out, uint32_t jobId, const char* redir, const char* query) {
  if (!WaitForTiff(out)) {
    FaxStopJob(jobId);
    SendErrorPage("Faxumwandlung fehlgeschlagen: Timeout \xFC" "berschritten");
    return;
  }
  const std::string rendered = "out/" + out.name;
  // The send path's pages (logo blended in, dithered) go to the four files
  // one at a time, so the document is never held whole.
  int pages = 0;
  const int all = kFaxOutSff | kFaxOutPdf | kFaxOutTif | kFaxOutPng;
  int written = TIFFFileToFaxFiles(rendered.c_str(), rendered.c_str(), all, &pages, nullptr);
  if (written != all)
    Log("docpost: the rendered document <%s> %s", out.name.c_str(),
        pages == 0 ? "can't be read" : "can't be written whole");
  // What was made goes into place, also after a failure (the rendered TIFF
  // at dest when it could not be read).
  written = PlaceOutputs(out, written);
  if (written < 0) {
    SendErrorPage("Faxumwandlung fehlgeschlagen");
  } else if (pages == 0) {
    SendErrorPage("Faxumwandlung fehlgeschlagen: TIFF-Lesefehler");
  } else if (written != (kFaxOutSff | kFaxOutPdf | kFaxOutTif | kFaxOutPng)) {
    SendErrorPage(MissingOutputMessage(written));
  } else if (*redir) {
    // Both texts are shorter than their buffers, so the location is never cut.
    std::string location = query;
    location += "&pages=" + std::to_string(pages);
    SendRedirect(redir, location);
  } else {
    SendSuccessPage();
  }
}

// Renders file into the fax files at dest (steps after the parameter
// checks); writes the reply.
void Convert(const char* file, const char* dest, const char* redir, const char* query) {
  // A link, FIFO or other non-regular file as the upload is refused; one
  // that cannot be opened is left to the fax service, which refuses it.
  const int in = CgiOpenInput(file);
  if (in == CGI_INPUT_REFUSED) {
    SendErrorPage("Systemfehler: Parameter 'file' nicht erlaubt");
    return;
  }
  CgiOutput out;
  const int opened = CgiOutputOpen(dest, "docpost", &out);
  const std::string upload = UploadName(file);
  if (opened == CGI_OUTPUT_REFUSED) {
    SendErrorPage("Systemfehler: Parameter 'dest' nicht erlaubt");
  } else if (opened != CGI_OUTPUT_OK || fchdir(out.work) != 0 ||
             (in >= 0 && !CopyUpload(in, out.work, upload))) {
    SendErrorPage("Faxumwandlung fehlgeschlagen");
  } else {
    // Names relative to the work folder, the current folder from here on.
    const std::string rendered = "out/" + out.name;
    uint32_t jobId = 0;
    if (SendFaxDocument(rendered.c_str(), upload.c_str(), &jobId)) Finish(out, jobId, redir, query);
  }
  CgiOutputClose(&out);
  if (in >= 0) close(in);
}

int Run() {
  CgiDrainInput();

  char query[kParamSize];
  char redir[kParamSize];
  char file[kParamSize];
  char dest[kParamSize];
  const int queryParam = CgiReadParam("query_string", query, sizeof query);
  const int redirParam = CgiReadParam("redir", redir, sizeof redir);
  const int fileParam = CgiReadParam("file", file, sizeof file);
  if (fileParam == CGI_PARAM_MISSING) {
    SendErrorPage("Systemfehler: Parameter 'file' fehlt");
    return 0;
  }
  const int destParam = CgiReadParam("dest", dest, sizeof dest);
  if (destParam == CGI_PARAM_MISSING) {
    SendErrorPage("Systemfehler: Parameter 'dest' fehlt");
    return 0;
  }
  // Paths that would be cut or lead outside the folders CGI programs may
  // use, and texts that would be cut or break the reply's header lines, are
  // refused by name.
  if (fileParam != CGI_PARAM_OK || !CgiPathAllowed(file)) {
    SendErrorPage("Systemfehler: Parameter 'file' nicht erlaubt");
    return 0;
  }
  if (destParam != CGI_PARAM_OK || !CgiPathAllowed(dest)) {
    SendErrorPage("Systemfehler: Parameter 'dest' nicht erlaubt");
    return 0;
  }
  if (redirParam == CGI_PARAM_TOO_LONG || HasControlBytes(redir)) {
    SendErrorPage("Systemfehler: Parameter 'redir' nicht erlaubt");
    return 0;
  }
  if (queryParam == CGI_PARAM_TOO_LONG || HasControlBytes(query)) {
    SendErrorPage("Systemfehler: Parameter 'query_string' nicht erlaubt");
    return 0;
  }

  Convert(file, dest, redir, query);
  return 0;
}

}  // namespace

int main() {
  CgiEndOnSignals(FaxStopJobsOnSignal);
  Run();
  LogFlush();
  return 0;
}
