// Received faxes: storing, call log, notification, mail, printing and copies.
#include "received_fax.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "appdata.h"
#include "clock.h"
#include "db_settings.h"
#include "files.h"
#include "job_notify.h"
#include "lasterror.h"
#include "sharedfile.h"
#include "log.h"
#include "notification_mail.h"
#include "printdev.h"
#include "profile.h"
#include "recording.h"
#include "strhelpers.h"
#include "strlist.h"
#include "vpath.h"

namespace {

constexpr int kFaxFormats = FAXDOC_PDF | FAXDOC_TIF | FAXDOC_PNG;
// Same-second faxes from one number get "_2" ... up to this suffix.
constexpr int kMostSuffix = 999;

std::string Name(const DialogContext* ctx) {
  return std::string(ctx->DialogName, strnlen(ctx->DialogName, sizeof ctx->DialogName));
}

std::string WithExtension(const std::string& path, const char* ext) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ext;
  return path.substr(0, dot) + ext;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The folder of the received fax: "/fax.in/" resolved for this name, else
// the temp folder. Ends in "/".
std::string FaxFolder(const std::string& name) {
  char resolved[260];
  const std::string vpath = "/fax.in/" + name;
  if (ResolveVirtualPath(resolved, sizeof resolved, vpath.c_str())) {
    const std::string path = resolved;
    return path.substr(0, path.size() - std::strlen(BaseName(resolved)));
  }
  return PlatformTempDir() + "/";
}

// Takes the first free name of the fax in folder: stem + ".pdf", else
// stem + "_2.pdf" and so on. The ".pdf" is created empty and exclusively, so
// two dialogs of the same second never get one name; none of the other files
// of the name may exist either. *claimed tells whether the empty file was
// made (the host writes over it).
std::string ClaimFaxPath(const std::string& folder, const std::string& stem, bool* claimed) {
  *claimed = false;
  for (int n = 1; n <= kMostSuffix; ++n) {
    const std::string base = folder + stem + (n == 1 ? "" : "_" + std::to_string(n));
    if (Exists(base + ".tif") || Exists(base + ".png") || Exists(base + ".sff")) continue;
    const std::string pdf = base + ".pdf";
    const int fd = PlatformCreateSharedFile(pdf.c_str(), O_EXCL | O_NOFOLLOW);
    if (fd >= 0) {
      close(fd);
      *claimed = true;
      return pdf;
    }
    if (errno != EEXIST) return pdf;  // the host meets the same trouble and says so
  }
  Log("error: no free name for a received fax in %s", folder.c_str());
  return folder + stem + ".pdf";
}

// Removes the empty ".pdf" that claimed the name when the host wrote none.
void DropClaim(const std::string& pdf) {
  struct stat st {};
  if (lstat(pdf.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) unlink(pdf.c_str());
}

// A copy folder as the list of folders that got the fax knows it: without
// its closing separators, so that "/srv/faxe" and "/srv/faxe/" are one.
std::string FolderKey(std::string folder) {
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder;
}

// Copies source to target, which must not exist yet. 0, or the system error;
// a partial target is removed.
uint32_t CopyNew(const std::string& source, const std::string& target) {
  const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return WinErrorFromErrno(errno);
  const int out = PlatformCreateSharedFile(target.c_str(), O_EXCL | O_NOFOLLOW);
  if (out < 0) {
    const int err = errno;
    close(in);
    return WinErrorFromErrno(err);
  }
  int err = 0;
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      err = errno;
      break;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(out, buffer.data() + done, size_t(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        err = put < 0 ? errno : ENOSPC;
        break;
      }
      done += put;
    }
    if (err) break;
  }
  close(in);
  if (close(out) != 0 && !err) err = errno;
  if (err) {
    unlink(target.c_str());
    return WinErrorFromErrno(err);
  }
  return 0;
}

}  // namespace

uint32_t PrinterExists(const char* name) {
  SetLastError(0);
  if (name && *name && PrintDevExists(name)) return 0;
  const uint32_t e = GetLastError();
  return e != 0 ? e : uint32_t(ERROR_INVALID_PRINTER_NAME);
}

uint32_t CopyFaxToFolder(DialogContext* ctx, const char* basePath, const char* folder, int formats) {
  if (!basePath || !folder || !*folder) return ERROR_INVALID_PARAMETER;
  std::string target = folder;
  if (target.back() != '/' && target.back() != '\\') target += '/';
  for (const char* ext : {".pdf", ".tif"}) {
    const int bit = ext[1] == 'p' ? FAXDOC_PDF : FAXDOC_TIF;
    if (!(formats & bit)) continue;
    const std::string source = WithExtension(basePath, ext);
    const std::string copy = target + BaseName(source.c_str());
    const uint32_t e = CopyNew(source, copy);
    if (e != 0) return e;
    Log("%s: file copied to '%s'", Name(ctx).c_str(), copy.c_str());
  }
  return 0;
}

void PrintReceivedFax(DialogContext* ctx, const ContactRecord* contacts, int count,
                      const char* basePath, int formats) {
  const std::string dialog = Name(ctx);
  const bool duplicates = ProfileGetBool("main", "print_duplicates") != 0;
  StrList printers{};
  StrListInit(&printers, STRLIST_OWNED, STRLIST_NOCASE | (duplicates ? 0 : STRLIST_UNIQUE));
  StrList folders{};  // a folder named twice gets the fax once
  StrListInit(&folders, STRLIST_OWNED, STRLIST_UNIQUE);
  for (int i = 0; contacts && i < count; ++i) {
    const std::string field(contacts[i].email, strnlen(contacts[i].email, sizeof contacts[i].email));
    if (field.empty()) continue;
    StrList entries{};
    SplitQuoted(&entries, field.c_str(), ",;");
    for (int k = 0; k < StrListCount(&entries); ++k) {
      std::string entry = StrListGet(&entries, k);
      Trim(entry.data());
      entry.resize(std::strlen(entry.c_str()));
      if (entry.empty() || IsMailAddress(entry.c_str())) continue;
      const uint32_t e = PrinterExists(entry.c_str());
      if (e == 0) {
        StrListAdd(&printers, entry.c_str());
        continue;
      }
      if (!StrListAdd(&folders, FolderKey(entry).c_str())) continue;
      const uint32_t c = CopyFaxToFolder(ctx, basePath, entry.c_str(), formats);
      if (c != 0)
        Log("%s: error: '%s': can't print (error #%u) or copy (error #%u)", dialog.c_str(), entry.c_str(),
            e, c);
    }
    StrListFree(&entries);
  }
  for (int k = 0; k < StrListCount(&printers); ++k) {
    const char* printer = StrListGet(&printers, k);
    if (ctx->FaxPrintReceived(ctx->FaxHandle, printer, "Fax"))
      Log("%s: print job created for %s", dialog.c_str(), printer);
    else
      Log("%s: print job failed for %s", dialog.c_str(), printer);
  }
  StrListFree(&folders);
  StrListFree(&printers);
}

void StoreReceivedFax(DialogContext* ctx, uint32_t sortid, ContactRecord* contacts, int count) {
  const std::string dialog = Name(ctx);
  const ClockLocal t = ClockLocalTime(ClockNowSeconds());
  char stem[256];
  std::snprintf(stem, sizeof stem, "fax_%04d%02d%02d_%02d%02d%02d_(%.*s)", t.year, t.month, t.day, t.hour,
                t.minute, t.second, int(strnlen(ctx->CallerNumber, sizeof ctx->CallerNumber)),
                ctx->CallerNumber);
  MapFileNameChars(stem);
  bool claimed = false;
  const std::string path = ClaimFaxPath(FaxFolder(std::string(stem) + ".pdf"), stem, &claimed);
  const std::string fileName = BaseName(path.c_str());

  int pages = 0;
  int formats = ctx->FaxConvertReceived(ctx->FaxHandle, path.c_str(), kFaxFormats, &pages);
  if (!(formats & FAXDOC_PDF)) Log("%s: warning: can't convert data to PDF file", dialog.c_str());
  if (!(formats & FAXDOC_TIF)) Log("%s: warning: can't convert data to TIFF file", dialog.c_str());
  if (!(formats & FAXDOC_PNG)) Log("%s: warning: can't convert data to PNG file", dialog.c_str());
  if (formats == 0) formats = ctx->FaxConvertReceived(ctx->FaxHandle, path.c_str(), FAXDOC_RAW, nullptr);
  // The empty claim holds the name until the raw file is written as well, so
  // that a fax of the same second cannot take it meanwhile.
  if (!(formats & FAXDOC_PDF) && claimed) DropClaim(path);

  char text[32] = "Faxempfang";
  if (pages >= 1) std::snprintf(text, sizeof text, "Faxempfang (%d Seite%s)", pages, pages == 1 ? "" : "n");
  for (int i = 0; i < count; ++i) {
    const uint32_t sid = LogfileWrite(ctx, i == 0 ? sortid : 0, &contacts[i], text, fileName.c_str(), 0);
    JobNotify(ctx, sid, contacts[i].userid, 0);
  }

  // What the mail carries and the folders receive: what the settings choose,
  // of the files the host made.
  int mask = kFaxFormats;
  if (ConfigGetBool(ctx, "boolNoPDFMail")) mask &= ~FAXDOC_PDF;
  if (ConfigGetBool(ctx, "boolNoTIFFMail")) mask &= ~FAXDOC_TIF;
  if (ConfigGetBool(ctx, "boolNoPNGMail")) mask &= ~FAXDOC_PNG;
  mask &= formats;
  const std::string pdf = path;
  const std::string tif = WithExtension(path, ".tif");
  const std::string png = WithExtension(path, ".png");
  const char* attachments[2] = {mask & FAXDOC_PDF ? pdf.c_str() : nullptr,
                                mask & FAXDOC_TIF ? tif.c_str() : nullptr};
  const char* preview = mask & FAXDOC_PNG ? png.c_str() : nullptr;
  const int type = strcasecmp(dialog.c_str(), "KOVATEL Ticket-Faxempfang") == 0 ? MailTypeTicketFax
                                                                                 : MailTypeFaxReceived;
  SendNotificationMail(ctx, contacts, count, attachments, 2, preview, type, pages);
  PrintReceivedFax(ctx, contacts, count, path.c_str(), mask);
}
