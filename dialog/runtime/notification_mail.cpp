// Notification mail. All texts are German in ISO-8859-1 bytes.
#include "notification_mail.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "contacts.h"
#include "db_settings.h"
#include "files.h"
#include "jobwire_util.h"
#include "profile.h"
#include "request_packet.h"
#include "strhelpers.h"
#include "strlist.h"

namespace {

// Buffer sizes in bytes with the terminator counted: ReadSetting allocates them, and Cut keeps at
// most one byte less.
constexpr size_t kSubjectSize = 256;
constexpr size_t kSystemNameSize = 128;
constexpr size_t kValueSize = 256;
constexpr size_t kSignatureSize = 4096;
constexpr size_t kBodySize = 8192;

// ---- HtmlToText's entity table: Windows-1252 code and HTML 4 name ----------

struct Entity {
  unsigned char code;
  const char* name;
};

// HtmlToText scans this table in order and stops at the {0, nullptr} end mark; the first name that
// is a prefix of the input wins.
const Entity kEntities[] = {
    {34, "quot"},    {38, "amp"},     {60, "lt"},      {62, "gt"},      {128, "euro"},
    {130, "sbquo"},  {131, "fnof"},   {132, "bdquo"},  {133, "hellip"}, {134, "dagger"},
    {135, "Dagger"}, {136, "circ"},   {137, "permil"}, {138, "Scaron"}, {139, "lsaquo"},
    {140, "OElig"},  {145, "lsquo"},  {146, "rsquo"},  {147, "ldquo"},  {148, "rdquo"},
    {149, "bull"},   {150, "ndash"},  {151, "mdash"},  {152, "tilde"},  {153, "trade"},
    {154, "scaron"}, {155, "rsaquo"}, {156, "oelig"},  {159, "Yuml"},   {160, "nbsp"},
    {161, "iexcl"},  {162, "cent"},   {163, "pound"},  {164, "curren"}, {165, "yen"},
    {166, "brvbar"}, {167, "sect"},   {168, "uml"},    {169, "copy"},   {170, "ordf"},
    {172, "not"},    {173, "shy"},    {174, "reg"},    {175, "macr"},   {176, "deg"},
    {177, "plusmn"}, {178, "sup2"},   {179, "sup3"},   {180, "acute"},  {181, "micro"},
    {182, "para"},   {183, "middot"}, {184, "cedil"},  {185, "sup1"},   {186, "ordm"},
    {187, "raquo"},  {188, "frac14"}, {189, "frac12"}, {190, "frac34"}, {191, "iquest"},
    {192, "Agrave"}, {193, "Aacute"}, {194, "Acirc"},  {195, "Atilde"}, {196, "Auml"},
    {197, "Aring"},  {198, "AElig"},  {199, "Ccedil"}, {200, "Egrave"}, {201, "Eacute"},
    {202, "Ecirc"},  {203, "Euml"},   {204, "Igrave"}, {205, "Iacute"}, {206, "Icirc"},
    {207, "Iuml"},   {208, "ETH"},    {209, "Ntilde"}, {210, "Ograve"}, {211, "Oacute"},
    {212, "Ocirc"},  {213, "Otilde"}, {214, "Ouml"},   {215, "times"},  {216, "Oslash"},
    {217, "Ugrave"}, {218, "Uacute"}, {219, "Ucirc"},  {220, "Uuml"},   {221, "Yacute"},
    {222, "THORN"},  {223, "szlig"},  {224, "agrave"}, {225, "aacute"}, {226, "acirc"},
    {227, "atilde"}, {228, "auml"},   {229, "aring"},  {230, "aelig"},  {231, "ccedil"},
    {232, "egrave"}, {233, "eacute"}, {234, "ecirc"},  {235, "euml"},   {236, "igrave"},
    {237, "iacute"}, {238, "icirc"},  {239, "iuml"},   {240, "eth"},    {241, "ntilde"},
    {242, "ograve"}, {243, "oacute"}, {244, "ocirc"},  {245, "otilde"}, {246, "ouml"},
    {247, "divide"}, {248, "oslash"}, {249, "ugrave"}, {250, "uacute"}, {251, "ucirc"},
    {252, "uuml"},   {253, "yacute"}, {254, "thorn"},  {0, nullptr},
};
// The build fails when rows are added or lost without changing this count.
static_assert(sizeof kEntities / sizeof kEntities[0] == 124, "123 pairs and the end mark");

// Only ASCII letters count; bytes above 127, such as Latin-1 umlauts, do not, so a '<' before one
// stays as text.
bool IsLetter(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
}

// ---- small text helpers ----------------------------------------------------

// A trimmed copy of a text.
std::string Trimmed(const char* text) {
  // The copy keeps the terminator because Trim edits a writable zero-terminated buffer in place.
  std::vector<char> buf(text, text + strlen(text) + 1);
  Trim(buf.data());
  return buf.data();
}

// Outside values in the HTML body are written as text, never as markup.
std::string HtmlEscape(const std::string& s) {
  // Escapes the four characters that could open markup or end an attribute; every attribute in the
  // body is double-quoted.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// size must be at least 1, and at most size - 1 bytes are kept: with size 256, a 300-byte subject
// is cut to 255.
std::string Cut(std::string s, size_t size) {
  if (s.size() > size - 1) s.resize(size - 1);
  return s;
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  // vsnprintf cuts results longer than 255 bytes.
  char buf[kValueSize];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string DisplayName(const ContactRecord* c) {
  char buf[kValueSize];
  // The display name is looked up without a context, into a kValueSize buffer.
  ContactDisplayName(nullptr, c, buf, sizeof buf);
  return buf;
}

// ---- the mail ---------------------------------------------------------------

struct MailFacts {
  int32_t type;          // -5 already turned into -2
  // For a received fax this is the page count, for voice and reason mails the seconds, and for an
  // unsent fax the last JobwireStatus.
  int32_t value;
  int n;                 // attachments
  std::string caller;
  std::string stationId;
  bool namesRecipient;   // the request names a recipient
  std::string targetName;
  bool request18;        // request present with Version 18 or more
  uint32_t options;
  const ContactRecord* callerContact;  // set when exactly one contact matched
  const ContactRecord* contacts;
  int32_t contactCount;
  ClockLocal now;
  // Taken from the dialog context; nowSeconds minus callStart gives a received fax's duration.
  uint32_t callStart;
  uint32_t nowSeconds;
  std::vector<std::string> recipients;
  std::string preview;   // base name, empty without a preview
};

bool IsFaxOut(int32_t type) { return type == MailTypeFaxSent || type == MailTypeFaxNotSent; }
// True for the voice type, for reason codes (zero or above, see ReasonSentence) and for types
// below -5; the other types from -5 to -1 give false.
bool IsVoiceOrReason(int32_t type) { return type == MailTypeVoice || type >= 0 || type < -5; }

// originalType is needed because f.type already has the ticket fax turned into a received fax. A
// received fax with caller 0711 and station id ABC gives Fax empfangen von 0711 ('ABC').
std::string Subject(const MailFacts& f, int32_t originalType, const char* calledNumber) {
  const std::string& caller = f.caller;
  const std::string& sid = f.stationId;
  std::string s;
  if (originalType == MailTypeTicketFax) {
    s = "Ticket-Fax an MSN +49(7034)5518-" + std::string(calledNumber);
  } else if (f.type == MailTypeFaxReceived) {
    if (!sid.empty() && !caller.empty()) s = "Fax empfangen von " + caller + " ('" + sid + "')";
    else if (!sid.empty()) s = "Fax empfangen von '" + sid + "'";
    else if (!caller.empty()) s = "Fax empfangen von " + caller;
    else s = "Fax empfangen";
  } else if (IsFaxOut(f.type)) {
    s = f.type == MailTypeFaxSent ? "Fax versandt an " : "Fax nicht versandt an ";
    s += caller;
    if (f.namesRecipient) s += " (" + f.targetName + ")";
    if (f.type == MailTypeFaxNotSent && f.request18) {
      // These retry flags come from the request options and are read only for version 18 requests.
      if (f.options & 0x8) s += " [Wird wiederholt]";
      if (f.options & 0x10) s += "  [Letzter Versuch]";
    }
  } else {
    // Every other type is a missed call; with no attachment, ohne Nachricht is added.
    s = caller.empty() ? "Anruf in Abwesenheit" : "Anruf in Abwesenheit von " + caller;
    if (f.n == 0) s += " ohne Nachricht";
  }
  return Cut(s, kSubjectSize);
}

// Each sentence starts with a space so it can follow the opening sentence directly; an unknown
// reason adds nothing.
const char* ReasonSentence(int32_t reason) {
  switch (reason) {
    case 1: return " Der entsprechende Teilnehmer war als abwesend markiert.";
    case 2: return " Die entsprechende Telefonnummer fehlt oder war nicht zugelassen.";
    case 0x3481: return " Die entsprechende Telefonnummer war unbekannt.";
    case 0x3491: return " Der entsprechende Anschluss war besetzt.";
    case 0x3492: return " Am entsprechenden Anschluss war kein Endger\xE4t vorhanden.";
    case 0x34A2: return " Es war momentan keine Leitung frei.";
    default: return "";
  }
}

// Builds one form of the body as a string. Add appends fixed markup as it is, Value escapes
// outside text in the HTML form, Row writes a label and a value as a table row or as an indented
// text block, and Finish cuts the result to size - 1 bytes.
class BodyWriter {
 public:
  BodyWriter(bool html, size_t size) : html_(html), size_(size) {}
  void Add(const std::string& s) { out_ += s; }
  // An outside value: escaped in the HTML form.
  void Value(const std::string& s) { out_ += html_ ? HtmlEscape(s) : s; }
  // A null value writes the not-transmitted marker; in the text form an empty line follows each
  // value.
  void Row(const char* label, const std::string* value) {
    if (html_) {
      out_ += "<tr><td class=\"label\">";
      out_ += label;
      out_ += ":&nbsp;</td>";
      if (value) {
        out_ += "<td class=\"data\">" + HtmlEscape(*value) + "</td></tr>";
      } else {
        out_ += "<td><i>nicht \xFC" "bermittelt</i></td></tr>";
      }
    } else {
      out_ += label;
      out_ += ":\n";
      out_ += value ? "\t" + *value + "\n\n" : "\t<nicht \xFC" "bermittelt>\n\n";
    }
  }
  bool html() const { return html_; }
  std::string Finish() { return Cut(out_, size_); }

 private:
  bool html_;
  size_t size_;
  std::string out_;
};

// Runs twice per mail with the same facts, once for text/plain and once for HTML. The sections
// come in a fixed order: heading (HTML only), opening sentence, data rows, attachment sentence,
// recipient list and signature.
std::string BuildBody(bool html, const MailFacts& f, const char* subject,
                      const std::string& systemNameSetting, const std::string& signature,
                      size_t bodySize) {
  BodyWriter w(html, bodySize);
  if (html) {
    w.Add("<html><head>"
          "<meta http-equiv=\"content-type\" content=\"text/html; charset=ISO-8859-1\">"
          "<meta name=\"viewport\" content=\"width=400;maximum-scale=1.0\">"
          "</head>"
          "<style type=\"text/css\">"
          "body {font-family:Verdana,sans-serif;font-size:12px;-webkit-text-size-adjust:none;} "
          ".label {white-space:nowrap;} "
          ".data {font-weight:bold;white-space:nowrap;} "
          ".preview {margin-left:16px;margin-bottom:16px;width:216px;height:auto;float:right;} "
          "@media screen and (max-device-width: 480px) {"
          ".preview {margin-left:16px;margin-bottom:16px;width:108px;height:auto;float:none;}"
          "}"
          "</style>"
          "<body><center>"
          "<table width=\"100%\" cellpadding=\"6px\" style=\"background-color:#ebebfa\">"
          "<tr><td style=\"text-align:center;font-weight:bold;background-color:#f8f8f8\">");
    // The subject is escaped here, since it holds the caller number and the station id.
    w.Value(subject ? subject : "");
    w.Add("</td></tr><tr><td valign=\"top\">");
  }

  // The opening sentence.
  const int32_t t = f.type;
  // A reason code such as 2 (t >= 0) gives Das Vermittlungssystem; the types from -5 to -1 other
  // than voice give Der Faxserver.
  const char* defaultName = t == MailTypeVoice ? "Das Voicemail-System"
                            : t >= 0           ? "Das Vermittlungssystem"
                            : t < -5           ? "Das Voicemail-System"
                                               : "Der Faxserver";
  // A configured system name replaces the default name.
  w.Value(systemNameSetting.empty() ? defaultName : systemNameSetting);
  if (t == MailTypeFaxReceived) {
    w.Add(" hat ein Fax entgegengenommen.");
  } else if (t == MailTypeFaxSent) {
    w.Add(" hat ein Fax versandt.");
  } else if (t == MailTypeFaxNotSent) {
    w.Add(" konnte ein Fax nicht zustellen. Letzter Status: ");
    w.Add(html ? "<i>" : "");
    // For an unsent fax the value holds the last status: 602 gives Gegenstelle besetzt.
    w.Value(JobwireStatusText(f.value));
    w.Add(html ? "</i>" : "");
    w.Add(".");
    // The retry sentences need a version 18 request, as in the subject.
    if (f.request18 && (f.options & 0x8)) w.Add(" Der Versandversuch wird wiederholt.");
    if (f.request18 && (f.options & 0x10)) w.Add(" Dies war der letzte Versandversuch.");
  } else if (t >= 0) {
    w.Add(" konnte einen Anruf nicht durchstellen und hat eine Sprachnachricht entgegengenommen.");
    w.Add(ReasonSentence(t));
  } else {
    w.Add(f.n > 0 ? " hat eine Sprachnachricht entgegengenommen." : " hat einen Anruf entgegengenommen.");
  }

  if (html) {
    w.Add("<br><br>");
    // The image is referenced by the preview file's base name through a cid: URL.
    if (!f.preview.empty()) {
      w.Add("   <img src=\"cid:");
      w.Value(f.preview);
      w.Add("\" align=\"right\" class=\"preview\">\n");
    }
    w.Add("<table>");
  } else {
    w.Add("\n\n");
  }

  // The rows.
  std::string v = Format("%d.%d.%d, %d:%02d Uhr", f.now.day, f.now.month, f.now.year, f.now.hour,
                         f.now.minute);
  // Day, month and hour are written without leading zeros and the minutes with two digits.
  w.Row("Datum/Uhrzeit", &v);
  if (t == MailTypeFaxReceived && f.value >= 1) {
    // A call start of 1000 and a now of 1045 give 45 Sekunden; a page count below 1 leaves out
    // both rows.
    v = Format("%d Sekunden", static_cast<int>(f.nowSeconds - f.callStart));
    w.Row("Dauer", &v);
    // A value of 1 gives 1 Seite and 3 gives 3 Seiten.
    v = Format("%d Seite%s", f.value, f.value == 1 ? "" : "n");
    w.Row("Umfang", &v);
  } else if (IsVoiceOrReason(t) && f.value > 0) {
    v = Format("%d Sekunden", f.value);
    w.Row("Dauer", &v);
  }
  // A received fax always gets the sender id row, with the marker when the id is empty; outgoing
  // faxes show the id only when it is present.
  if (t == MailTypeFaxReceived) w.Row("Senderkennung", f.stationId.empty() ? nullptr : &f.stationId);
  if (IsFaxOut(t) && !f.stationId.empty()) w.Row("Empf\xE4ngerkennung", &f.stationId);
  if (f.caller.empty()) {
    w.Row(IsFaxOut(t) ? "Gegenstelle" : "Anrufernummer", nullptr);
  } else {
    v = f.caller;
    // The contact name is added only for a single caller match, and never for outgoing faxes.
    if (f.callerContact && !IsFaxOut(t)) v += " (" + DisplayName(f.callerContact) + ")";
    v = Cut(v, kValueSize);
    w.Row(IsFaxOut(t) ? "Gegenstelle" : "Anrufernummer", &v);
  }
  if (IsFaxOut(t) && f.namesRecipient) w.Row("Empf\xE4nger", &f.targetName);
  // The first contact's own number is shown when it is set; its name is added only for a reason
  // code with exactly one contact.
  if (f.contacts[0].phone_int[0]) {
    v = f.contacts[0].phone_int;
    if (t >= 0 && f.contactCount == 1) v += " (" + DisplayName(&f.contacts[0]) + ")";
    v = Cut(v, kValueSize);
    const char* label = t == MailTypeFaxReceived ? "Faxanschluss" : IsFaxOut(t) ? "Benutzer" : "Anschluss";
    w.Row(label, &v);
  }
  if (html) w.Add("</table><br>");

  // The attachment sentence.
  if (f.n > 0) {
    if (t == MailTypeFaxReceived) w.Add("Das empfangene Fax wurde als Dateianhang an diese Benachrichtigung angef\xFCgt. ");
    else if (t == MailTypeFaxSent) w.Add("Das versandte Fax wurde als Dateianhang an diese Benachrichtigung angef\xFCgt. ");
    else if (t == MailTypeFaxNotSent) w.Add("Das nicht versandte Fax wurde als Dateianhang an diese Benachrichtigung angef\xFCgt. ");
    else w.Add("Die Sprachnachricht wurde als Dateianhang an diese Benachrichtigung angef\xFCgt. ");
  } else if (IsVoiceOrReason(t)) {
    w.Add("Der Anrufer hat keine Nachricht hinterlassen. ");
  }

  // The recipients.
  if (f.recipients.size() > 1) {
    w.Add("Diese Benachrichtigung wurde an die folgenden Empf\xE4nger verschickt:\n");
    if (html) {
      w.Add("<ul>");
      for (const std::string& r : f.recipients) w.Add("<li><i>" + HtmlEscape(r) + "</i></li>");
      w.Add("</ul><br></td></tr>");
    } else {
      w.Add("\n");
      for (const std::string& r : f.recipients) w.Add("\t" + r + "\n");
      w.Add("\n\n");
    }
  } else {
    w.Add(html ? "<br></td></tr>" : "\n\n");
  }

  // The signature: stored as HTML; the text form gets it converted.
  if (html) {
    if (!signature.empty()) {
      w.Add("<tr><td style=\"font-size:10px;text-align:justify;background-color:#f8f8f8\">");
      w.Add(signature);
      w.Add("</td></tr>");
    }
    w.Add("</table></center></body></html>");
  } else if (!signature.empty()) {
    // HtmlToText edits in place, so the signature is copied into a writable, terminated buffer.
    std::vector<char> text(signature.begin(), signature.end());
    text.push_back(0);
    HtmlToText(text.data());
    w.Add("---\n");
    w.Add(text.data());
    w.Add("\n\n");
  } else {
    w.Add("\n\n");
  }
  // Finish applies the bodySize limit to the whole body, markup included.
  return w.Finish();
}

// The buffer is zero-filled, so the text is terminated even before Trim; size includes the
// terminator.
std::string ReadSetting(DialogContext* ctx, const char* label, size_t size) {
  std::vector<char> buf(size, 0);
  ConfigGetString(ctx, buf.data(), static_cast<int>(size), label);
  Trim(buf.data());
  return buf.data();
}

}  // namespace

int IsMailAddress(const char* text) {
  if (!text || !strchr(text, '.')) return 0;
  const char* at = strchr(text, '@');
  return at && !strchr(at + 1, '@') ? 1 : 0;
}

// Converts HTML to plain text in place with a three-state scan: tags are dropped, each entity
// becomes one byte and runs of spaces collapse. The write pointer never passes the read pointer,
// since each input byte yields at most one output byte.
void HtmlToText(char* text) {
  if (!text) return;
  enum { kText, kTag, kEntity } state = kText;
  char* in = text;
  char* out = text;
  while (*in) {
    char c = *in;
    if (state == kTag) {
      ++in;
      if (c == '>') state = kText;
      continue;
    }
    if (state == kEntity) {
      ++in;
      if (c == ';') state = kText;
      continue;
    }
    if (c == '&') {
      if (in[1] == '#') {
        // Values 1 to 255 become that byte and others write nothing; the entity state then skips
        // the digits and the ';'. &#228; writes byte 228.
        long n = strtol(in + 2, nullptr, 10);
        in += 2;
        if (n >= 1 && n <= 255) *out++ = static_cast<char>(n);
      } else {
        ++in;
        // The first table name that is a prefix of the text gives its code; an unknown name writes
        // nothing.
        for (const Entity* e = kEntities; e->code; ++e) {
          if (strncmp(in, e->name, strlen(e->name)) == 0) {
            *out++ = static_cast<char>(e->code);
            break;
          }
        }
      }
      state = kEntity;
      continue;
    }
    // A tag opens only at '<' before a letter or at '</' before a letter, so a < b keeps its '<'.
    if (c == '<' && (IsLetter(in[1]) || (in[1] == '/' && IsLetter(in[2])))) {
      // Exactly <br> and <p>, in any case, become a newline; <br/> and <p class=...> are dropped
      // like other tags.
      if (strncasecmp(in, "<br>", 4) == 0 || strncasecmp(in, "<p>", 3) == 0) *out++ = '\n';
      state = kTag;
      ++in;
      continue;
    }
    ++in;
    // A space at the start of the output, or one right after another space, is dropped.
    if (c == ' ' && (out == text || out[-1] == ' ')) continue;
    *out++ = c;
  }
  *out = 0;
}

void SendNotificationMail(DialogContext* ctx, const ContactRecord* contacts, int32_t contactCount,
                          const char* const* attachments, int32_t attachmentCount,
                          const char* preview, int32_t type, int32_t value) {
  // Nothing is sent without contacts; further down, a mail with no valid recipient or a failed
  // MailCreate also ends the call.
  if (!contacts || contactCount <= 0) return;
  MailFacts f{};
  f.contacts = contacts;
  f.contactCount = contactCount;
  f.value = value;
  for (int32_t i = 0; attachments && i < attachmentCount; ++i) f.n += attachments[i] != nullptr;

  // The body buffer's size; a preview makes room for its encoded bytes.
  size_t bodySize = kBodySize;
  if (preview) {
    struct stat st {};
    uint32_t previewSize = stat(preview, &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
    // The HTML body limit grows by 4 bytes per 3 preview bytes: a 3000-byte preview gives 8224 +
    // 4000 = 12224, and a failed stat leaves 8224.
    bodySize = 8224u + (4u * previewSize) / 3u;
    f.preview = BaseName(preview);
  }

  // The recipients: every mail address of every contact, once (any case).
  StrList recipients;
  StrListInit(&recipients, STRLIST_OWNED, STRLIST_UNIQUE | STRLIST_NOCASE);
  for (int32_t i = 0; i < contactCount; ++i) {
    if (!contacts[i].email[0]) continue;
    // The field is copied and terminated because the contact's email may fill its whole width.
    char email[sizeof contacts[i].email];
    memcpy(email, contacts[i].email, sizeof email);
    email[sizeof email - 1] = 0;
    StrList items;
    // The text is split at commas and semicolons; each trimmed part is kept only if IsMailAddress
    // accepts it, and the unique, case-blind list drops repeats.
    int n = SplitQuoted(&items, email, ",;");
    for (int k = 0; k < n; ++k) {
      std::string addr = Trimmed(StrListGet(&items, k));
      if (IsMailAddress(addr.c_str())) StrListAdd(&recipients, addr.c_str());
    }
    StrListFree(&items);
  }
  for (int i = 0; i < StrListCount(&recipients); ++i) f.recipients.push_back(StrListGet(&recipients, i));
  StrListFree(&recipients);
  if (f.recipients.empty()) return;

  // Who called: a name is shown only for exactly one matching contact.
  f.caller.assign(ctx->CallerNumber, strnlen(ctx->CallerNumber, sizeof ctx->CallerNumber));
  // There is room for two matches, so a second match shows that the number is ambiguous, and then
  // no name is shown.
  std::vector<ContactRecord> callers(2);
  int k = 0;
  if (!f.caller.empty()) {
    k = ContactsByPhone(ctx, callers.data(), 2, f.caller.c_str());
    // The fax number lookup runs only for incoming fax types and only when no phone contact
    // matched.
    if (k == 0 && (type == MailTypeFaxReceived || type == MailTypeTicketFax)) {
      k = ContactsByFax(ctx, callers.data(), 2, f.caller.c_str());
    }
  }
  if (k == 1) f.callerContact = &callers[0];

  char agent[256];
  ProfileGetString("smtp", "agent", agent, sizeof agent);  // read for its write-back only

  f.nowSeconds = static_cast<uint32_t>(ClockNowSeconds());
  f.now = ClockLocalTime(f.nowSeconds);
  f.callStart = ctx->CallStartTime;

  // The station id, trimmed in the context too (at most 31 characters).
  char sid[32];
  // 31 bytes are copied, so RemoteStationId must hold at least that many.
  memcpy(sid, ctx->RemoteStationId, 31);
  sid[31] = 0;
  if (sid[0]) {
    f.stationId = Trimmed(sid);
    // The trimmed id is written back into the context, so later readers of the context see it
    // trimmed as well.
    snprintf(ctx->RemoteStationId, sizeof ctx->RemoteStationId, "%s", f.stationId.c_str());
  }

  const RequestPacket* req = ctx->Request;
  if (req) {
    std::string target(req->TargetName, strnlen(req->TargetName, sizeof req->TargetName));
    // The target name needs version 17 and the options need version 18; without a request both
    // stay off.
    f.namesRecipient = req->Version >= 17 && !target.empty();
    f.targetName = target;
    f.request18 = req->Version >= 18;
    f.options = req->Options;
  }

  // The copy is terminated because CalledNumber is read to its full width.
  char called[sizeof ctx->CalledNumber + 1];
  memcpy(called, ctx->CalledNumber, sizeof ctx->CalledNumber);
  called[sizeof ctx->CalledNumber] = 0;
  // From here on a ticket fax is handled as a received fax; only Subject still sees the original
  // type.
  f.type = type == MailTypeTicketFax ? MailTypeFaxReceived : type;
  std::string subject = Subject(f, type, called);

  MailMessage* mail = ctx->MailCreate(nullptr, nullptr, subject.c_str());
  if (!mail) return;
  // Each part goes under parent 0 or under an id that an earlier MailAddPart returned; the text
  // and HTML bodies go under the alternative part.
  ctx->MailAddPart(mail, 0, "multipart/mixed", nullptr, 0);
  int alt = ctx->MailAddPart(mail, 0, "multipart/alternative", nullptr, 0);

  std::string systemName = ReadSetting(ctx, "textSystemName", kSystemNameSize);
  std::string signature = ReadSetting(ctx, "editSignature", kSignatureSize);
  // The body repeats the subject as the mail stores it.
  std::string body = BuildBody(false, f, mail->Subject, systemName, signature, bodySize);
  ctx->MailAddPart(mail, alt, "text/plain; charset=ISO-8859-1", body.c_str(), 0);

  signature = ReadSetting(ctx, "editSignature", kSignatureSize);
  body = BuildBody(true, f, mail->Subject, systemName, signature, bodySize);
  // With a preview, the HTML body and the inline image share a related part, so the cid: reference
  // can be resolved.
  if (preview) {
    int rel = ctx->MailAddPart(mail, alt, "multipart/related", nullptr, 0);
    ctx->MailAddPart(mail, rel, "text/html; charset=ISO-8859-1", body.c_str(), 0);
    ctx->MailAddPart(mail, rel, nullptr, preview, MAILPART_INLINE);
  } else {
    ctx->MailAddPart(mail, alt, "text/html; charset=ISO-8859-1", body.c_str(), 0);
  }
  for (int32_t i = 0; attachments && i < attachmentCount; ++i) {
    // Each non-null attachment path becomes a file part; null entries are skipped, as they were
    // when counting.
    if (attachments[i]) ctx->MailAddPart(mail, 0, nullptr, attachments[i], MAILPART_FILE);
  }
  // One mail object is sent once per address by changing Recipient; the pointers stay valid
  // because f.recipients does not change in the loop.
  for (const std::string& r : f.recipients) {
    mail->Recipient = r.c_str();
    ctx->MailSend(mail, 0, 0);
  }
  // Recipient is cleared before MailFree so that the mail holds no pointer into f.recipients.
  mail->Recipient = nullptr;
  ctx->MailFree(mail);
}
