// docpost: the CGI program that turns an uploaded document into the files of
// a fax. The web server passes "file" (the stored upload), "dest" (the TIFF
// to render, after which every output is named), "redir" and the query text
// in the environment. The fax service renders the document into the TIFF at
// "dest"; docpost waits for it and writes the SFF fax, a PDF, a PNG preview
// and the TIFF of the fax pages next to it. The reply is a redirect, a short
// success page or an error page, in Latin-1 with CRLF line ends; the exit
// code is always 0.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgiinput.h"
#include "clock.h"
#include "convert.h"
#include "faxservice.h"
#include "lasterror.h"
#include "log.h"

namespace {

constexpr size_t kParamSize = 260;
constexpr uint32_t kWaitLimitMs = 60000;
constexpr uint32_t kWaitStepMs = 1000;
// How much older than the start of the wait the TIFF may be: the service may
// have finished it just before the wait began.
constexpr int64_t kFreshSlackSeconds = 2;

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
// recipient path. 1 when the job was accepted; 0 after the error page.
int SendFaxDocument(const char* recipient, const char* file) {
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
    uint32_t jobId = 0;
    if (FaxSendDocumentA(server, file, job, nullptr, &jobId)) {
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

// Waits for a TIFF at dest written since shortly before the wait began; 1
// when it is there, 0 after the time-out.
int WaitForTiff(const char* dest) {
  const uint32_t startTick = ClockTickCount();
  const int64_t startSeconds = ClockNowSeconds();
  for (;;) {
    struct stat st;
    if (stat(dest, &st) == 0 && S_ISREG(st.st_mode) &&
        int64_t(st.st_mtim.tv_sec) >= startSeconds - kFreshSlackSeconds)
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

  if (!SendFaxDocument(dest, file)) return 0;
  if (!WaitForTiff(dest)) {
    SendErrorPage("Faxumwandlung fehlgeschlagen: Timeout \xFC" "berschritten");
    return 0;
  }
  int sffLen = 0;
  int pages = 0;
  uint8_t* sff = TIFFFileToSFF(dest, &sffLen, &pages);
  if (!sff) {
    SendErrorPage("Faxumwandlung fehlgeschlagen: TIFF-Lesefehler");
    return 0;
  }
  const int written = FaxConvertData(sff, sffLen, dest, kFaxOutSff | kFaxOutPdf | kFaxOutTif | kFaxOutPng,
                                     nullptr);
  free(sff);
  if (written != (kFaxOutSff | kFaxOutPdf | kFaxOutTif | kFaxOutPng)) {
    SendErrorPage(MissingOutputMessage(written));
    return 0;
  }
  if (*redir) {
    // Both texts are shorter than their buffers, so the location is never cut.
    std::string location = query;
    location += "&pages=" + std::to_string(pages);
    SendRedirect(redir, location);
  } else {
    SendSuccessPage();
  }
  return 0;
}

}  // namespace

int main() {
  Run();
  LogFlush();
  return 0;
}
