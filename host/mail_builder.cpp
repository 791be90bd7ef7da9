// The host's mail engine over GMime.
#include "mail_builder.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "appdata.h"
#include "clock.h"
#include "files.h"
#include "log.h"
#include "sharedfile.h"
#include "smtp_send.h"
#include "wav.h"

namespace {

// Marks a MailMessage made by MailObjectCreate. ObjectOf accepts only heads that carry this mark,
// and MailObjectFree clears it before deleting.
constexpr uint32_t kMailMagic = 0x4C49414D;  // "MAIL"

// Pairs the head handed to the plug-in with its draft. Because the head is the first member,
// ObjectOf can cast a head pointer back to the whole object. The draft is owned here and deleted
// by MailObjectFree.
struct MailObject {
  MailMessage head;  // what the plug-in sees; must stay the first member
  MailDraft* draft;
};

// GMime is set up once per process, by whichever thread first builds a mail or reads an envelope
// address.
void MimeInit() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Plug-in texts are ISO-8859-1 bytes; GMime's text interfaces take UTF-8.
std::string Latin1ToUtf8(const std::string& in) {
  std::string out;
  out.reserve(in.size() + in.size() / 8);
  // Each byte of 0x80 or above becomes two UTF-8 bytes, so 0xE9 gives 0xC3 0xA9; lower bytes pass
  // through unchanged.
  for (unsigned char c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A header value never carries a line break (it would start a new header).
std::string HeaderSafe(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  // Each CR and each LF becomes one space, so the length stays the same and "\r\n" turns into two
  // spaces.
  for (char c : in) out += (c == '\r' || c == '\n') ? ' ' : c;
  return out;
}

// The subject as GMime takes it. A subject holds texts of callers (their
// numbers), and "=?" there may start what a mail reader decodes as an
// encoded word ("=?utf-8?b?SGk=?=" shows as "Hi"); such a subject is sent
// as encoded words from end to end, so that every byte reads as itself
// (GMime writes encoded words it is given as they are, folding between
// them). Each word carries 42 bytes at most, which keeps it within 75
// characters.
std::string SubjectText(const std::string& latin1) {
  // A subject without "=?" is only re-encoded to UTF-8.
  if (latin1.find("=?") == std::string::npos) return Latin1ToUtf8(latin1);
  constexpr size_t kBytesPerWord = 42;
  std::string words;
  // A 100-byte subject gives words of 42, 42 and 16 bytes. A full word is 56 base64 characters
  // plus 17 of framing, 73 in all.
  for (size_t at = 0; at < latin1.size(); at += kBytesPerWord) {
    const size_t n = std::min(kBytesPerWord, latin1.size() - at);
    gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(latin1.data() + at), n);
    if (!words.empty()) words += ' ';
    words += std::string("=?iso-8859-1?b?") + base64 + "?=";
    g_free(base64);
  }
  return words;
}

std::string TypeForFile(const std::string& name) {
  static const std::map<std::string, std::string> kTypes = {
      {"pdf", "application/pdf"}, {"tif", "image/tiff"},  {"tiff", "image/tiff"},
      {"png", "image/png"},       {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},       {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},
      {"txt", "text/plain"},      {"htm", "text/html"},   {"html", "text/html"},
      {"sff", "application/octet-stream"},
  };
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  std::string ext;
  // Only the text after the last dot counts, lower-cased. "Scan.PDF" gives application/pdf, while
  // "x.tar.gz" looks up "gz" and falls back to octet-stream.
  for (char c : name.substr(dot + 1)) ext += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// A recording of the line as this host writes it (".pcm": 8 kHz, 16-bit
// little-endian, mono, no header) is attached as the WAV file a mail program
// plays: the header in front of the samples, named ".wav". The file itself
// stays as it is. A final odd byte is half a sample and left out.
void PlayableRecording(std::string* name, std::string* type, std::string* bytes) {
  const size_t n = name->size();
  // The name must be longer than ".pcm" itself; the comparison ignores case, so ".PCM" matches
  // too.
  if (n <= 4 || strcasecmp(name->c_str() + n - 4, ".pcm") != 0) return;
  // The size is rounded down to an even number: 16001 bytes leave 16000 bytes of samples.
  const size_t samples = bytes->size() & ~size_t{1};
  if (samples > UINT32_MAX - 36) return;  // too large for a WAV header
  uint8_t header[WAV_HEADER_SIZE];
  WavMakeHeader(header, 0x108, static_cast<uint32_t>(samples));
  // The odd byte is cut before the header goes in front, so the count in the header matches the
  // bytes that follow it.
  bytes->resize(samples);
  bytes->insert(0, reinterpret_cast<const char*>(header), sizeof header);
  name->replace(n - 4, 4, ".wav");
  *type = "audio/wav";
}

// Owns a GObject reference for the length of a scope.
template <typename T>
struct GRef {
  T* p = nullptr;
  explicit GRef(T* v) : p(v) {}
  ~GRef() {
    if (p) g_object_unref(p);
  }
  // Copying is deleted so that two GRefs never release the same reference.
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
};

// Applies a full content-type text (with parameters) to an object.
void SetContentType(GMimeObject* obj, const std::string& type) {
  // A type that does not parse is dropped, and the object keeps the type GMime gave it.
  GMimeContentType* ct = g_mime_content_type_parse(nullptr, HeaderSafe(type).c_str());
  if (ct) {
    g_mime_object_set_content_type(obj, ct);
    g_object_unref(ct);
  }
}

GMimePart* LeafWithBytes(const std::string& type, const std::string& bytes,
                         GMimeContentEncoding encoding) {
  GMimePart* part = g_mime_part_new();
  SetContentType(GMIME_OBJECT(part), type);
  GMimeStream* mem = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeDataWrapper* wrapper = g_mime_data_wrapper_new_with_stream(mem, GMIME_CONTENT_ENCODING_DEFAULT);
  g_mime_part_set_content(part, wrapper);
  g_object_unref(wrapper);
  g_object_unref(mem);
  // BuildNode picks the encoding: quoted-printable for text leaves and base64 for files.
  g_mime_part_set_content_encoding(part, encoding);
  return part;
}

struct BuildState {
  const MailDraft& draft;
  // MailBuildMessage fills this map once. Each list keeps draft order, which becomes the order of
  // the parts inside their container.
  std::map<int, std::vector<size_t>> children;  // part id -> indexes of child parts
  std::vector<std::string>* warnings;
  std::string* error;
};

// Builds the MIME node of draft.parts[index] with its children; NULL when the
// part is dropped (a missing attachment file) or cannot be built.
GMimeObject* BuildNode(BuildState& st, size_t index) {
  const MailPartSpec& item = st.draft.parts[index];
  if (!item.hasData) {
    // A part without data is a container.
    std::string type = item.contentType.empty() ? "multipart/mixed" : item.contentType;
    GMimeMultipart* mp = g_mime_multipart_new();
    SetContentType(GMIME_OBJECT(mp), type);
    g_mime_multipart_set_boundary(mp, nullptr);  // a fresh random boundary
    const char* sub = g_mime_content_type_get_media_subtype(
        g_mime_object_get_content_type(GMIME_OBJECT(mp)));
    // A multipart/related part that has no type parameter is given "text/html".
    if (sub && g_ascii_strcasecmp(sub, "related") == 0 &&
        !g_mime_object_get_content_type_parameter(GMIME_OBJECT(mp), "type")) {
      g_mime_object_set_content_type_parameter(GMIME_OBJECT(mp), "type", "text/html");
    }
    // Children are built recursively in draft order, and a dropped child is simply skipped. A
    // container can therefore end up empty and is still returned. operator[] adds an empty list
    // for a container that has no children.
    for (size_t child : st.children[item.id]) {
      GMimeObject* node = BuildNode(st, child);
      if (node) {
        g_mime_multipart_add(mp, node);
        g_object_unref(node);
      }
    }
    return GMIME_OBJECT(mp);
  }
  if (item.kind == MAILPART_TEXT) {
    std::string type = item.contentType.empty() ? "text/plain; charset=ISO-8859-1" : item.contentType;
    return GMIME_OBJECT(LeafWithBytes(type, item.data, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE));
  }
  // A file: attached (kind 5) or inline with a Content-ID of its base name (kind 13).
  std::string bytes;
  // A missing file adds a warning and returns null, so its parent leaves it out. Only a root built
  // this way fails the whole mail.
  if (!FileReadString(item.data, &bytes)) {
    if (st.warnings) st.warnings->push_back("attachment not found: " + item.data);
    return nullptr;
  }
  // The base name of the path serves as both Content-ID and file name; for a recording it already
  // ends in ".wav" here.
  std::string name = BaseName(item.data.c_str());
  std::string type = item.contentType.empty() ? TypeForFile(name) : item.contentType;
  // The recording becomes a WAV file only when the draft left the type open; with an explicit type
  // the file's bytes go out as they are.
  if (item.contentType.empty()) PlayableRecording(&name, &type, &bytes);
  GMimePart* part = LeafWithBytes(type, bytes, GMIME_CONTENT_ENCODING_BASE64);
  std::string nameUtf8 = Latin1ToUtf8(HeaderSafe(name));
  if (item.kind == MAILPART_INLINE) {
    g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_INLINE);
    g_mime_object_set_content_id(GMIME_OBJECT(part), nameUtf8.c_str());
  } else {
    g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
  }
  g_mime_part_set_filename(part, nameUtf8.c_str());
  return GMIME_OBJECT(part);
}

// Adds the first mailbox of text to list: one message goes to one address.
bool AddFirstMailbox(InternetAddressList* list, const std::string& text) {
  // Line breaks are removed and the text is made UTF-8 before parsing. Only the first address is
  // taken, and only when it is a single mailbox rather than a group: "a, b" sends to a alone.
  std::string clean = Latin1ToUtf8(HeaderSafe(text));
  InternetAddressList* parsed = internet_address_list_parse(nullptr, clean.c_str());
  if (!parsed) return false;
  bool found = false;
  if (internet_address_list_length(parsed) > 0) {
    InternetAddress* a = internet_address_list_get_address(parsed, 0);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      internet_address_list_add(list, a);
      found = true;
    }
  }
  g_object_unref(parsed);
  return found;
}

// The bare address of the first mailbox in text ("" when there is none).
std::string EnvelopeAddress(const std::string& text) {
  MimeInit();
  std::string clean = Latin1ToUtf8(HeaderSafe(text));
  InternetAddressList* parsed = internet_address_list_parse(nullptr, clean.c_str());
  if (!parsed) return "";
  std::string addr;
  if (internet_address_list_length(parsed) > 0) {
    InternetAddress* a = internet_address_list_get_address(parsed, 0);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      // Only the bare address is kept; any display name is dropped.
      const char* s = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      if (s) addr = s;
    }
  }
  g_object_unref(parsed);
  return addr;
}

MailObject* ObjectOf(MailMessage* mail) {
  if (!mail) return nullptr;
  auto* obj = reinterpret_cast<MailObject*>(mail);
  // A pointer not made by MailObjectCreate, or one whose mark is cleared, yields null, so the
  // public functions ignore it.
  return obj->head.HostData == kMailMagic ? obj : nullptr;
}

}  // namespace

int MailBuildMessage(const MailDraft& draft, const std::string& sender,
                     const std::string& recipient, int64_t unixTime, std::string* out,
                     std::string* error, std::vector<std::string>* warnings) {
  MimeInit();
  std::string dummy;
  // error may be null, but out must point to a string.
  if (!error) error = &dummy;
  if (draft.parts.empty()) {
    *error = "mail has no parts";
    return 0;
  }
  GRef<GMimeMessage> msg(g_mime_message_new(TRUE));
  if (!AddFirstMailbox(g_mime_message_get_from(msg.p), sender)) {
    *error = "invalid sender address: " + HeaderSafe(sender);
    return 0;
  }
  if (!AddFirstMailbox(g_mime_message_get_to(msg.p), recipient)) {
    *error = "invalid recipient address: " + HeaderSafe(recipient);
    return 0;
  }
  std::string subject = SubjectText(HeaderSafe(draft.subject));
  // The subject reaches GMime as described at SubjectText, with iso-8859-1 as the charset.
  g_mime_message_set_subject(msg.p, subject.c_str(), "iso-8859-1");

  ClockLocal local = ClockLocalTime(unixTime);
  // The Date header carries the local offset from ClockLocalTime, so it shows local wall time
  // together with that offset.
  GTimeZone* tz = g_time_zone_new_offset(local.utcOffset);
  GDateTime* utc = g_date_time_new_from_unix_utc(unixTime);
  GDateTime* date = g_date_time_to_timezone(utc, tz);
  g_mime_message_set_date(msg.p, date);
  g_date_time_unref(date);
  g_date_time_unref(utc);
  g_time_zone_unref(tz);
  // The Message-ID uses a domain under the reserved .invalid name.
  char* id = g_mime_utils_generate_message_id("kvhost.invalid");
  g_mime_message_set_message_id(msg.p, id);
  g_free(id);

  // Resolve the tree: the first parent-0 part is the root, later parent-0
  // parts hang below it. A leaf root that gets siblings is wrapped in a
  // multipart/mixed container of our own.
  MailDraft tree = draft;
  // rootId stays 0 when the first part is not top-level, which forces the wrapper below.
  int rootId = tree.parts.front().parent == 0 ? tree.parts.front().id : 0;
  bool needWrap = false;
  for (const MailPartSpec& p : tree.parts) {
    // Another top-level part forces a wrapper only when the first part is a leaf. Below a
    // container, such a part is just moved under that container.
    if (p.id != rootId && p.parent == 0) needWrap = needWrap || tree.parts.front().hasData;
  }
  // Parts 1 (text, top) and 2 (file, top) get a wrapper with id -1 at index 0, and both move under
  // -1. Parts 1 (alternative, top), 2 (text, under 1) and 3 (file, top) get no wrapper, and 3
  // moves under 1.
  if (needWrap || rootId == 0) {
    MailPartSpec wrap;
    wrap.id = -1;
    wrap.contentType = "multipart/mixed";
    tree.parts.insert(tree.parts.begin(), wrap);
    for (size_t i = 1; i < tree.parts.size(); ++i) {
      if (tree.parts[i].parent == 0) tree.parts[i].parent = -1;
    }
    rootId = -1;
  } else {
    for (size_t i = 1; i < tree.parts.size(); ++i) {
      if (tree.parts[i].parent == 0) tree.parts[i].parent = rootId;
    }
  }
  BuildState st{tree, {}, warnings, error};
  // Index 0 is the root and is never a child; every other part is filed under its parent's id.
  for (size_t i = 1; i < tree.parts.size(); ++i) st.children[tree.parts[i].parent].push_back(i);
  GMimeObject* root = BuildNode(st, 0);
  if (!root) {
    // When the root itself cannot be built, for example a single attachment whose file is missing,
    // the mail fails, with a generic error unless one was already set.
    if (error->empty()) *error = "mail body could not be built";
    return 0;
  }
  g_mime_message_set_mime_part(msg.p, root);
  g_object_unref(root);

  GMimeFormatOptions* fo = g_mime_format_options_new();
  // Line ends become CRLF throughout, as mail transport expects.
  g_mime_format_options_set_newline_format(fo, GMIME_NEWLINE_FORMAT_DOS);
  GMimeStream* mem = g_mime_stream_mem_new();
  ssize_t written = g_mime_object_write_to_stream(GMIME_OBJECT(msg.p), fo, mem);
  g_mime_format_options_free(fo);
  if (written < 0) {
    g_object_unref(mem);
    *error = "mail could not be serialised";
    return 0;
  }
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  // The bytes are copied out before releasing the stream that owns the array.
  out->assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(mem);
  return 1;
}

int MailWriteEml(const std::string& folder, const std::string& bytes, std::string* path, std::string* why) {
  // A counter shared by all calls in this process. Together with the seconds and the process id,
  // it keeps names apart within one second.
  static std::atomic<uint32_t> sequence{0};
  std::string ignored;
  if (!why) why = &ignored;
  if (folder.empty()) {
    *why = "no folder";
    return 0;
  }
  // The result is not checked here; a folder that is still missing makes the create below fail.
  PlatformMakeFolder(folder, kSharedFolderMode);
  std::string dir = folder;
  if (dir.back() != '/') dir += '/';
  char name[96];
  snprintf(name, sizeof name, "mail_%lld_%d_%u", static_cast<long long>(ClockNowSeconds()),
           static_cast<int>(getpid()), sequence.fetch_add(1) + 1);
  // The mail is written under a hidden ".tmp" name and renamed to ".eml" only once complete and
  // synced, so anything reading ".eml" files never sees half a mail.
  std::string temp = dir + "." + name + ".tmp";
  std::string final = dir + name + ".eml";
  // O_EXCL fails on an existing name instead of overwriting it, and O_NOFOLLOW refuses a symbolic
  // link at that name.
  int fd = PlatformCreateSharedFile(temp.c_str(), O_EXCL | O_NOFOLLOW);
  if (fd < 0) {
    *why = std::strerror(errno);
    return 0;
  }
  size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried. A write of zero bytes counts as EIO, so the loop cannot
    // spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!error && fsync(fd) != 0) error = errno;
  // A close error is recorded only when nothing failed earlier, which keeps the first cause.
  if (close(fd) != 0 && !error) error = errno;
  if (!error && rename(temp.c_str(), final.c_str()) != 0) error = errno;
  if (error) {
    *why = std::strerror(error);
    // On any failure the temporary file is removed, so only complete .eml files remain.
    unlink(temp.c_str());
    return 0;
  }
  if (path) *path = final;
  return 1;
}

MailMessage* MailObjectCreate(const char* sender, const char* recipient, const char* subject) {
  // The strings are copied into the draft, and null arguments become empty strings.
  auto* obj = new MailObject{};
  obj->draft = new MailDraft;
  obj->draft->sender = sender ? sender : "";
  obj->draft->recipient = recipient ? recipient : "";
  obj->draft->subject = subject ? subject : "";
  obj->head.HostData = kMailMagic;
  // A null Recipient makes the send use the draft's recipient, unless the plug-in sets this field
  // before sending.
  obj->head.Recipient = nullptr;
  // Points into the draft's subject string and stays valid until MailObjectFree.
  obj->head.Subject = obj->draft->subject.c_str();
  return &obj->head;
}

int MailObjectAddPart(MailMessage* mail, int parent, const char* contentType, const char* data,
                      int kind) {
  MailObject* obj = ObjectOf(mail);
  if (!obj) return 0;
  MailDraft& d = *obj->draft;
  if (kind != MAILPART_TEXT && kind != MAILPART_FILE && kind != MAILPART_INLINE) {
    Log("error: mail: unknown part kind %d", kind);
    return 0;
  }
  // Only text parts may come without data, and a text part with null data becomes a container.
  if (kind != MAILPART_TEXT && (!data || !*data)) {
    Log("error: mail: part of kind %d without a file", kind);
    return 0;
  }
  // The parent must be an existing part without data. Since ids only grow, a part can hang only
  // below an earlier part, so no cycle can form.
  if (parent != 0) {
    bool container = false;
    for (const MailPartSpec& p : d.parts) {
      if (p.id == parent) container = !p.hasData;
    }
    if (!container) {
      Log("error: mail: parent part %d is not a container", parent);
      return 0;
    }
  }
  MailPartSpec p;
  // Ids run 1, 2, 3 in call order, each equal to the part's position plus one; 0 stays free to
  // mean top level.
  p.id = static_cast<int>(d.parts.size()) + 1;
  p.parent = parent;
  p.contentType = contentType ? contentType : "";
  p.hasData = data != nullptr;
  p.data = data ? data : "";
  p.kind = kind;
  d.parts.push_back(std::move(p));
  return d.parts.back().id;
}

int MailObjectSend(MailMessage* mail, const MailHostSettings& settings, std::string* emlPath) {
  MailObject* obj = ObjectOf(mail);
  if (!obj) return 0;
  const MailDraft& d = *obj->draft;
  // The recipient comes from the head field, then the draft, then the settings. The sender comes
  // from the draft, then the settings, then a fixed local fallback.
  std::string recipient = mail->Recipient ? mail->Recipient : d.recipient;
  if (recipient.empty()) recipient = settings.defaultRecipient;
  std::string sender = d.sender.empty() ? settings.defaultSender : d.sender;
  if (sender.empty()) sender = "kvhost@localhost";
  std::string bytes, error;
  std::vector<std::string> warnings;
  int ok = MailBuildMessage(d, sender, recipient, ClockNowSeconds(), &bytes, &error, &warnings);
  // Warnings such as dropped attachments are logged even when the build fails.
  for (const std::string& w : warnings) Log("warning: mail: %s", w.c_str());
  if (!ok) {
    Log("error: mail: %s", error.c_str());
    return 0;
  }
  std::string path, why;
  const bool written = MailWriteEml(settings.outFolder, bytes, &path, &why);
  // Failing to write the file is fatal only when no SMTP server is set. With one, the mail still
  // goes out and emlPath receives an empty path.
  if (!written) {
    Log("error: mail: cannot write a mail to %s into %s: %s%s", recipient.c_str(), settings.outFolder.c_str(),
        why.c_str(), settings.smtpUrl.empty() ? "; the mail is lost" : "; it goes to the SMTP server only");
    if (settings.smtpUrl.empty()) return 0;
  }
  if (emlPath) *emlPath = path;
  if (settings.smtpUrl.empty()) return 1;
  SmtpEnvelope env;
  // The SMTP envelope gets bare addresses, without display names.
  env.from = EnvelopeAddress(sender);
  env.to = EnvelopeAddress(recipient);
  if (!SmtpSend(settings.smtpUrl, settings.smtpUser, settings.smtpPassword, env, bytes, &error)) {
    Log("error: mail: delivery to %s failed: %s", env.to.c_str(), error.c_str());
    // A failed delivery returns 0 even when the .eml file was already written.
    return 0;
  }
  return 1;
}

void MailObjectFree(MailMessage* mail) {
  MailObject* obj = ObjectOf(mail);
  if (!obj) return;
  // The mark is cleared before deleting the object.
  obj->head.HostData = 0;
  delete obj->draft;
  delete obj;
}

const MailDraft* MailObjectDraft(const MailMessage* mail) {
  // const_cast serves only to reuse ObjectOf, which changes nothing. The draft is returned
  // read-only, or null for a foreign pointer.
  MailObject* obj = ObjectOf(const_cast<MailMessage*>(mail));
  return obj ? obj->draft : nullptr;
}
