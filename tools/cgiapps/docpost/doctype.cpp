/*
 * Tells a document's type from its first bytes and finds the outside programs that rendering
 * needs. DocTypeOf reads up to 64 KiB of a file and hands them to DocTypeOfBytes, which tests
 * fixed leading signatures in turn and then falls back to a text check. DocTypeRenderable joins a
 * type with the program lookups, which probe fixed install paths again on every call.
 */
#include "doctype.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Bounds both the read and the text check, so a file whose first control byte lies past 64 KiB
// still counts as Text.
constexpr size_t kSniffBytes = 64 * 1024;

bool StartsWith(const unsigned char* data, size_t len, std::string_view magic) {
  return len >= magic.size() && memcmp(data, magic.data(), magic.size()) == 0;
}

bool Holds(const unsigned char* data, size_t len, std::string_view text) {
  std::string_view all(reinterpret_cast<const char*>(data), len);
  return all.find(text) != std::string_view::npos;
}

// Bytes 0x80 and above pass, so Latin-1 or UTF-8 text counts as text; an empty run passes too, but
// DocTypeOfBytes refuses len 0 first.
bool IsText(const unsigned char* data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = data[i];
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
    if (c == 0x7F) return false;
  }
  return true;
}

// The first of the candidates that is an executable file.
std::string FirstProgram(std::initializer_list<const char*> candidates) {
  for (const char* path : candidates)
    if (access(path, X_OK) == 0) return path;
  return {};
}

}  // namespace

DocType DocTypeOfBytes(const unsigned char* data, size_t len) {
  if (!data || len == 0) return DocType::Unknown;
  // Signatures come before the text check because "%PDF-" and "%!" files begin with printable text
  // and would otherwise match Text.
  if (StartsWith(data, len, "%PDF-")) return DocType::Pdf;
  if (StartsWith(data, len, "%!") || StartsWith(data, len, "\xC5\xD0\xD3\xC6"))
    return DocType::PostScript;
  // The length 4 is given explicitly because these literals hold a NUL, where a plain literal's
  // length would stop.
  if (StartsWith(data, len, std::string_view("II*\0", 4)) ||
      StartsWith(data, len, std::string_view("MM\0*", 4)))
    return DocType::Tiff;
  if (StartsWith(data, len, "\x89PNG\r\n\x1A\n")) return DocType::Png;
  if (StartsWith(data, len, "\xFF\xD8\xFF")) return DocType::Jpeg;
  // Office documents: the OLE compound file of the older formats, the zip
  // package of OpenDocument and Office Open XML, RTF.
  if (StartsWith(data, len, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") || StartsWith(data, len, "{\\rtf"))
    return DocType::Office;
  // A zip alone is not taken as Office: the OpenDocument mimetype entry or the
  // "[Content_Types].xml" name must appear somewhere in the sniffed head.
  if (StartsWith(data, len, "PK\x03\x04") &&
      (Holds(data, len, "mimetypeapplication/vnd.oasis.opendocument") ||
       Holds(data, len, "[Content_Types].xml")))
    return DocType::Office;
  if (IsText(data, len)) return DocType::Text;
  return DocType::Unknown;
}

DocType DocTypeOf(const char* path) {
  if (!path || !*path) return DocType::Unknown;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return DocType::Unknown;
  std::vector<unsigned char> head(kSniffBytes);
  size_t len = 0;
  // read may return fewer bytes than asked, so this loops; end of file or an error stops it,
  // keeping what was read.
  while (len < head.size()) {
    const ssize_t n = read(fd, head.data() + len, head.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += size_t(n);
  }
  close(fd);
  return DocTypeOfBytes(head.data(), len);
}

const char* DocTypeName(DocType type) {
  switch (type) {
    case DocType::Pdf: return "pdf";
    case DocType::PostScript: return "postscript";
    case DocType::Tiff: return "tiff";
    case DocType::Png: return "png";
    case DocType::Jpeg: return "jpeg";
    case DocType::Text: return "text";
    case DocType::Office: return "office";
    case DocType::Unknown: break;
  }
  return "unknown";
}

std::string DocGhostscriptPath() {
  return FirstProgram({"/usr/bin/gs", "/usr/local/bin/gs", "/bin/gs"});
}

std::string DocOfficePath() {
  return FirstProgram({"/usr/bin/soffice", "/usr/lib/libreoffice/program/soffice",
                       "/usr/local/bin/soffice", "/opt/libreoffice/program/soffice"});
}

int DocTypeRenderable(DocType type) {
  switch (type) {
    case DocType::Pdf:
    case DocType::PostScript: return !DocGhostscriptPath().empty();
    // Office needs both programs; image and text types need none here.
    case DocType::Office: return !DocOfficePath().empty() && !DocGhostscriptPath().empty();
    case DocType::Tiff:
    case DocType::Png:
    case DocType::Jpeg:
    case DocType::Text: return 1;
    case DocType::Unknown: break;
  }
  return 0;
}
