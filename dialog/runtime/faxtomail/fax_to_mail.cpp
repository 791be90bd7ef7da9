/*
 * Mails a fax job's document to an internet-fax gateway instead of dialling it. FaxToMail checks
 * the number, converts the request's content into a first temporary TIFF, copies it with a
 * headline into a second one, reads the gateway domain, sender and subject from the user's
 * settings, and hands a three-part mail to the host. TempTiff objects own both files and remove
 * them on every return; the unstamped file goes as soon as the stamped copy exists. Each failure
 * logs one line naming the dialog and returns 0.
 */
#include "fax_to_mail.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "appdata.h"
#include "convert.h"
#include "db_settings.h"
#include "headline.h"
#include "log.h"

namespace {

// Size of every setting buffer; the recipient address must also stay below it.
constexpr int kSettingSize = 256;

// A temporary file "<temp folder>/<prefix>XXXXXX.tif", created empty and only
// for this user; removed when the object goes, whatever became of it.
class TempTiff {
 public:
  // On any failure path_ stays empty, so ok() is false and the destructor removes nothing; the
  // descriptor is closed because only the path is passed on.
  explicit TempTiff(const char* prefix) {
    std::string templ = PlatformTempDir();
    if (templ.empty() || templ.back() != '/') templ += '/';
    templ += prefix;
    templ += "XXXXXX.tif";
    // The 4 tells mkstemps to keep the ".tif" suffix after the six X's as it is; the file is
    // created with owner-only permissions.
    const int fd = mkstemps(templ.data(), 4);
    if (fd < 0) return;
    close(fd);
    path_ = templ;
  }
  ~TempTiff() { Remove(); }
  TempTiff(const TempTiff&) = delete;
  TempTiff& operator=(const TempTiff&) = delete;
  bool ok() const { return !path_.empty(); }
  const char* path() const { return path_.c_str(); }
  // Clearing path_ makes a second call, and the destructor after an early Remove, do nothing.
  void Remove() {
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
  }

 private:
  std::string path_;
};

// Copies a fixed-size field that may lack a terminator, stopping at the first NUL or after N
// characters: a 20-byte field full of digits gives a 20-character string.
template <size_t N>
std::string Field(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

}  // namespace

// Null or empty gives 0, as does any other character: "+49*1#" gives 1, "12 34" gives 0 because of
// the space.
int FaxToMailNumberIsDialable(const char* number) {
  if (!number || !*number) return 0;
  for (const char* c = number; *c; ++c)
    if (!((*c >= '0' && *c <= '9') || *c == '+' || *c == '*' || *c == '#')) return 0;
  return 1;
}

int FaxToMail(DialogContext* ctx, const char* userid, const char* number, RequestPacket* req) {
  const char* name = ctx->DialogName;
  // Checked before any file is made, since the number becomes the local part of the mail address.
  if (!FaxToMailNumberIsDialable(number)) {
    Log("%s: error: fax number <%s> is not a dialable number", name, number ? number : "");
    return 0;
  }
  // 1. The document as a TIFF.
  TempTiff converted("faxTmp");
  int pages = 0, complete = 0;
  // The conversion runs only with a temporary file, content present and a size that fits the int
  // parameter; otherwise written is 0 and the bit test below fails.
  const int written = converted.ok() && req->ContentData && req->ContentSize <= uint32_t(INT_MAX)
                          ? FaxConvertDataEx(req->ContentData, int(req->ContentSize), converted.path(),
                                             kFaxOutTif, &pages, &complete)
                          : 0;
  if (!(written & kFaxOutTif)) {
    Log("%s: error: can't create temporary tiff file", name);
    return 0;
  }
  // A document that lost pages or ink (the conversion named the page) is
  // not sent as if it were whole.
  if (!complete) {
    Log("%s: error: the document can't be read whole (%d page%s read); no fax2mail is sent", name, pages,
        pages == 1 ? "" : "s");
    return 0;
  }
  // 2.-5. The copy with the headline.
  TempTiff stamped("fax");
  char tsid[kSettingSize];
  // The request's station id wins when its first byte is set; else the user's f2mTSID setting is
  // used for the headline.
  if (req->Tsid[0]) {
    snprintf(tsid, sizeof tsid, "%s", Field(req->Tsid).c_str());
  } else {
    ConfigLocalGetString(ctx, tsid, sizeof tsid, userid, nullptr, "f2mTSID");
  }
  const std::string source = Field(req->SourceName);
  if (!stamped.ok() || !CopyTIFFWithHeadline(stamped.path(), converted.path(), source.c_str(), tsid)) {
    Log("%s: error: can't copy temporary tiff file", name);
    return 0;
  }
  // The unstamped file is no longer needed once the stamped copy exists.
  converted.Remove();
  // 6. The gateway and the sender.
  char domain[kSettingSize], from[kSettingSize], subject[kSettingSize];
  ConfigLocalGetString(ctx, domain, sizeof domain, userid, nullptr, "f2mDomain");
  if (!domain[0]) {
    Log("%s: error: receiving domain for fax2mail not set", name);
    return 0;
  }
  ConfigLocalGetString(ctx, from, sizeof from, userid, nullptr, "f2mFrom");
  if (!from[0]) {
    Log("%s: error: sender for fax2mail not set", name);
    return 0;
  }
  // 7. Recipient and subject.
  const std::string address = std::string(number) + "@" + domain;
  // For example a 200-character domain with a 60-digit number gives 261 characters and is refused.
  if (address.size() >= size_t(kSettingSize)) {
    Log("%s: error: fax2mail address too long", name);
    return 0;
  }
  const char* recipient = address.c_str();
  ConfigLocalGetString(ctx, subject, sizeof subject, userid, nullptr, "f2mSubject");
  // The default subject uses the request's Tsid field as it is, which may be empty, not the
  // f2mTSID fallback used for the headline.
  if (!subject[0])
    snprintf(subject, sizeof subject, "Internet-Fax %s %s", source.c_str(), Field(req->Tsid).c_str());
  // 8. The mail.
  MailMessage* mail = ctx->MailCreate(from, recipient, subject);
  if (!mail) {
    Log("%s: error: can't create the fax2mail message", name);
    return 0;
  }
  // The multipart/mixed container comes first; the body text and the stamped TIFF, given by its
  // path as a file part, follow it.
  ctx->MailAddPart(mail, 0, "multipart/mixed", nullptr, MAILPART_TEXT);
  ctx->MailAddPart(mail, 0, "text/html; charset=ISO-8859-1", "Bilddaten im Anhang\r\n", MAILPART_TEXT);
  ctx->MailAddPart(mail, 0, "image/tiff", stamped.path(), MAILPART_FILE);
  // A mail the host did not take is a failed job, not a sent one.
  const int sent = ctx->MailSend(mail, 0, 0);
  // Freed before the result is checked, so the message is freed on both outcomes.
  ctx->MailFree(mail);
  if (!sent) {
    Log("%s: error: fax2mail message to %s not sent", name, recipient);
    return 0;
  }
  // 9. The headline copy goes with `stamped`.
  return 1;
}
