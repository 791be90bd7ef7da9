/*
 * Implements the text helpers over caller buffers. Bounded copies and appends run through the
 * LCopy and LCat templates, which the 8-bit and char16_t versions share. Searches and prefix tests
 * fold only ASCII letters through Fold. A single-star wildcard matcher also yields the part the
 * star matched, which WildcardRename reuses; a quote-aware tokenizer fills a StrList, and in-place
 * trims and Latin-1, UTF-8 and UTF-16 conversions follow. ConvertCodePage maps code page numbers
 * to iconv names and goes through UTF-32 one character at a time.
 */
#include "strhelpers.h"

#include <iconv.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "strlist.h"

namespace {

// Lower-cases only 'A'..'Z' by adding 32; bytes above 0x7F pass unchanged, so Latin-1 letters
// compare as they are.
inline unsigned char Fold(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? u + 32 : u;
}

// Compares exactly n bytes, so both sides need n readable bytes; the callers here check lengths
// first.
bool EqualNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// Counts characters up to the terminator; a null pointer counts as length 0.
template <typename C>
size_t Length(const C* s) {
  size_t n = 0;
  if (s)
    while (s[n]) n++;
  return n;
}

// Example: size 4 and src "hello" leave "hel" plus a terminator in dst and return 5. memmove lets
// src and dst overlap; a null src copies as empty.
template <typename C>
size_t LCopy(C* dst, const C* src, size_t size) {
  static const C kEmpty[1] = {0};
  if (!src) src = kEmpty;
  size_t len = Length(src);
  // With no room or no destination only the length is reported, so a caller can size a buffer
  // first.
  if (size == 0 || !dst) return len;
  size_t n = len < size - 1 ? len : size - 1;
  memmove(dst, src, n * sizeof(C));
  dst[n] = 0;
  return len;
}

// Example: dst "ab", size 5, src "cdef": d is 2 and room 2, so dst becomes "abcd" and the result
// is 6, which is >= 5 and so marks a cut.
template <typename C>
size_t LCat(C* dst, const C* src, size_t size) {
  static const C kEmpty[1] = {0};
  if (!src) src = kEmpty;
  size_t srcLen = Length(src);
  if (!dst) return srcLen;
  size_t d = 0;
  while (d < size && dst[d]) d++;
  // No terminator within size: nothing is written, and size + srcLen still reports the cut.
  if (d == size) return size + srcLen;
  size_t room = size - d - 1;
  size_t n = srcLen < room ? srcLen : room;
  memmove(dst + d, src, n * sizeof(C));
  dst[d + n] = 0;
  return d + srcLen;
}

// Wildcard match; on success *capture/*captureLen name the part the
// wildcard stood for (empty for an exact match).
bool Wildcard(const char* text, const char* pattern, bool noCase, const char** capture,
              size_t* captureLen) {
  // Empty text or pattern never matches, which also keeps pattern[lp - 1] below in range.
  if (!text || !*text || !pattern || !*pattern) return false;
  size_t lt = strlen(text), lp = strlen(pattern);
  auto eq = [noCase](const char* a, const char* b, size_t n) {
    return noCase ? EqualNoCase(a, b, n) : memcmp(a, b, n) == 0;
  };
  const char* cap = text;
  size_t capLen = 0;
  bool ok;
  // Leading star: the rest must end text. For example, "report.txt" against "*.txt" gives lr 4 and
  // captures "report", 6 characters. A lone "*" matches any text and captures all of it. A pattern
  // with stars at both ends takes this branch, and its last star is then compared as a plain
  // character.
  if (pattern[0] == '*') {
    size_t lr = lp - 1;
    ok = lt >= lr && eq(text + lt - lr, pattern + 1, lr);
    capLen = lt - (ok ? lr : 0);
  } else if (pattern[lp - 1] == '*') {
    size_t lr = lp - 1;
    ok = lt >= lr && eq(text, pattern, lr);
    cap = text + lr;
    capLen = ok ? lt - lr : 0;
  } else {
    ok = lt == lp && eq(text, pattern, lt);
  }
  // The capture is written only on a match; otherwise the caller's outputs keep their values.
  if (ok && capture) {
    *capture = cap;
    *captureLen = capLen;
  }
  return ok;
}

// File-name map for 0x20..0x7F.
constexpr char kFileNameMap[97] =
    "_!'-SPU'()Sp.-.s0123456789;;legS"   // 0x20-0x3F
    "aABCDEFGHIJKLMNOPQRSTUVWXYZ_b_v_"   // 0x40-0x5F
    "'abcdefghijklmnopqrstuvwxyz{p}~h";  // 0x60-0x7F

// Returns an iconv encoding name. For numbers outside the fixed cases the name is built in buf and
// the result points into it, so buf must outlive the use of the name.
const char* CodePageName(int cp, std::string& buf) {
  switch (cp) {
    case 0: return "CP1252";   // the ANSI code page of a German system
    case 1: return "CP850";    // its OEM code page
    case 65001: return "UTF-8";
    case 20127: return "ASCII";
    default:
      // For example, 28592 gives "ISO-8859-2"; any other number, such as 1250, becomes "CP1250".
      if (cp >= 28591 && cp <= 28599) {
        buf = "ISO-8859-" + std::to_string(cp - 28590);
      } else {
        buf = "CP" + std::to_string(cp);
      }
      return buf.c_str();
  }
}

}  // namespace

size_t StrLCopy(char* dst, const char* src, size_t size) { return LCopy(dst, src, size); }
size_t WStrLCopy(char16_t* dst, const char16_t* src, size_t count) {
  return LCopy(dst, src, count);
}
size_t StrLCat(char* dst, const char* src, size_t size) { return LCat(dst, src, size); }
size_t WStrLCat(char16_t* dst, const char16_t* src, size_t count) {
  return LCat(dst, src, count);
}

// Returns dst so the call can be nested; the length from StrLCat, and so any cut, is not reported.
char* StrAppend(char* dst, size_t size, const char* src) {
  StrLCat(dst, src, size);
  return dst;
}

// No bound: text needs room for two more bytes, ch and the new terminator.
char* StrAppendChar(char* text, char ch) {
  char* end = text + strlen(text);
  end[0] = ch;
  end[1] = 0;
  return end;
}

// Only the first size - 1 bytes are searched for the terminator. Text "abc" with size 4 therefore
// stays unchanged, since ch and a terminator would need 5 bytes. Sizes below 2 never have room.
void StrAppendCharBounded(char* text, size_t size, char ch) {
  if (!text || size < 2) return;
  for (size_t i = 0; i < size - 1; i++) {
    if (text[i] == 0) {
      text[i] = ch;
      text[i + 1] = 0;
      return;
    }
  }
}

// Example: *remaining 3 and src "hello" write "hel" with no terminator, leave *remaining 0 and
// return dst + 3. When there is room, the terminator is copied and counted too.
char* StrCopyCounted(char* dst, int32_t* remaining, const char* src) {
  if (!dst || !remaining) return nullptr;
  const char* s = src ? src : "";
  while (*remaining > 0) {
    char c = *s++;
    *dst++ = c;
    --*remaining;
    if (c == 0) break;
  }
  return dst;
}

// strnlen bounds the scan to n, so text need not be terminated within n bytes.
char* StrNDup(const char* text, size_t n) {
  if (!text) return nullptr;
  size_t len = strnlen(text, n);
  char* copy = static_cast<char*>(malloc(len + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, len);
  copy[len] = 0;
  return copy;
}

void* MemDup(const void* data, size_t n) {
  if (!data) return nullptr;
  // n 0 still allocates one byte, so a non-null data yields a non-null result unless memory runs
  // out.
  void* copy = malloc(n ? n : 1);
  if (copy && n) memcpy(copy, data, n);
  return copy;
}

char* StrFindNoCase(const char* text, const char* pattern) {
  size_t lp = strlen(pattern);
  if (lp == 0) return const_cast<char*>(text);
  for (const char* p = text; *p; p++) {
    // The first-character test is a cheap filter; strnlen skips positions with fewer than lp
    // characters left.
    if (Fold(*p) == Fold(*pattern) && strnlen(p, lp) == lp && EqualNoCase(p, pattern, lp))
      return const_cast<char*>(p);
  }
  return nullptr;
}

int StartsWith(const char* text, const char* prefix) {
  if (!text || !prefix || !*prefix) return 0;
  size_t lp = strlen(prefix);
  // strncmp stops at text's terminator, so a text shorter than prefix fails.
  return strncmp(text, prefix, lp) == 0;
}

int StartsWithNoCase(const char* text, const char* prefix) {
  if (!text || !prefix) return 0;
  size_t lp = strlen(prefix);
  // strnlen rejects a text shorter than prefix before any bytes are compared.
  return strnlen(text, lp) == lp && EqualNoCase(text, prefix, lp);
}

int EndsWith(const char* text, const char* suffix) {
  if (!text || !suffix) return 0;
  size_t lt = strlen(text), ls = strlen(suffix);
  return lt >= ls && memcmp(text + lt - ls, suffix, ls) == 0;
}

int EndsWithNoCase(const char* text, const char* suffix) {
  if (!text || !suffix) return 0;
  size_t lt = strlen(text), ls = strlen(suffix);
  return lt >= ls && EqualNoCase(text + lt - ls, suffix, ls);
}

char* StrChr(const char* text, int ch) {
  // strchr would return the terminator's position for ch 0; masking with 0xFF matches strchr's
  // conversion of ch to char.
  if (!text || (ch & 0xFF) == 0) return nullptr;
  return const_cast<char*>(strchr(text, ch));
}

char* StrRChr(const char* text, int ch) {
  if (!text || !*text || (ch & 0xFF) == 0) return nullptr;
  return const_cast<char*>(strrchr(text, ch));
}

char StrLastChar(const char* text) {
  if (!text || !*text) return 0;
  return text[strlen(text) - 1];
}

void* MemFind(const void* data, const char* text, size_t dataLen) {
  if (!data || !text || dataLen == 0) return nullptr;
  size_t lt = strlen(text);
  if (lt == 0 || lt > dataLen) return nullptr;
  // memmem searches the whole range, zero bytes included, for the lt bytes of text.
  return memmem(data, dataLen, text, lt);
}

int IsReadableText(const char* text) {
  if (!text) return 0;
  // Handing memory to the kernel is the one safe way to test it: a write
  // from an unreadable address fails with EFAULT instead of faulting here.
  // One byte tells for its whole page; the bytes are then read one by one up
  // to the terminator, never beyond it.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  int readable = 0;
  const char* p = text;
  for (;;) {
    char sink;
    if (write(fds[1], p, 1) != 1) break;
    (void)!read(fds[0], &sink, 1);
    // Next page boundary: with 4096-byte pages, p at 0x1234 gives 0x2000, and the scan below stays
    // within that page.
    const char* pageEnd = reinterpret_cast<const char*>((uintptr_t(p) / page + 1) * page);
    while (p < pageEnd && *p) p++;
    // A terminator before the boundary means every byte was readable; otherwise p is now the next
    // page's first byte and the loop probes it.
    if (p < pageEnd) {
      readable = 1;
      break;
    }
  }
  close(fds[0]);
  close(fds[1]);
  return readable;
}

int IsSpace(int ch) { return ch == '\t' || ch == '\n' || ch == '\r' || ch == ' '; }

int WildcardMatch(const char* text, const char* pattern) {
  return Wildcard(text, pattern, false, nullptr, nullptr);
}

int WildcardMatchNoCase(const char* text, const char* pattern) {
  return Wildcard(text, pattern, true, nullptr, nullptr);
}

// Example: text "report.txt", pattern "*.txt" and replacement "*.bak" give "report.bak".
int WildcardRename(char* text, size_t size, const char* pattern, const char* replacement) {
  const char* cap = nullptr;
  size_t capLen = 0;
  if (!Wildcard(text, pattern, true, &cap, &capLen) || size == 0) return 0;
  // cap points into text, which is cleared and rebuilt below, so the captured part is copied out
  // first.
  std::string captured(cap, capLen);
  text[0] = 0;
  // Every append is bounded by size, so a long replacement is cut short and 1 is still returned; a
  // null replacement leaves text empty.
  if (replacement) {
    for (const char* r = replacement; *r; r++) {
      if (*r == '*')
        StrLCat(text, captured.c_str(), size);
      else
        StrAppendCharBounded(text, size, *r);
    }
  }
  return 1;
}

// Example: `a "b c" d` with delimiters " " gives "a", "b c" and "d", count 3. A quote opens a
// token only at its start; inside a plain token it is kept as a character. Characters right after
// a closing quote start a new token. With null or empty delimiters nothing splits.
int SplitQuoted(StrList* list, const char* text, const char* delimiters) {
  if (!list) return 0;
  // The list is reset before the text checks, so empty input still leaves an initialised, empty
  // list.
  StrListInit(list, STRLIST_OWNED, 0);
  if (!text || !*text) return 0;
  auto isDelim = [delimiters](char c) { return delimiters && *delimiters && strchr(delimiters, c); };
  enum { kOutside, kPlain, kQuoted } state = kOutside;
  char quote = 0;
  std::string token;
  for (const char* p = text; *p; p++) {
    char c = *p;
    switch (state) {
      case kOutside:
        if (isDelim(c)) break;
        token.clear();
        if (c == '"' || c == '\'') {
          quote = c;
          state = kQuoted;
        } else {
          token += c;
          state = kPlain;
        }
        break;
      case kPlain:
        if (isDelim(c)) {
          StrListAdd(list, token.c_str());
          state = kOutside;
        } else {
          token += c;
        }
        break;
      case kQuoted:
        // Only the quote that opened the token closes it; the other kind stays in the text, and ""
        // gives an empty token.
        if (c == quote) {
          StrListAdd(list, token.c_str());
          state = kOutside;
        } else {
          token += c;
        }
        break;
    }
  }
  // A token still open at the end, including one with an unclosed quote, is added as it is.
  if (state != kOutside) StrListAdd(list, token.c_str());
  return StrListCount(list);
}

// Bytes 0x20..0x7F index the 96-character table at u - 0x20; control bytes and bytes above 0x7F
// become '_'.
void MapFileNameChars(char* text) {
  if (!text) return;
  for (char* p = text; *p; p++) {
    unsigned char u = static_cast<unsigned char>(*p);
    *p = (u >= 0x20 && u <= 0x7F) ? kFileNameMap[u - 0x20] : '_';
  }
}

unsigned char ToLowerLatin1(unsigned char ch) {
  // 'A'..'Z' and 0xC0..0xDE move up by 0x20, except 0xD7 inside that range, which stays as it is.
  if ((ch >= 0x41 && ch <= 0x5A) || (ch >= 0xC0 && ch <= 0xDE && ch != 0xD7)) return ch + 0x20;
  return ch;
}

void Trim(char* text) {
  if (!text || !*text) return;
  size_t len = strlen(text);
  // start and end narrow from both sides: "  ab \n" gives start 2 and end 4, and "ab" moves to the
  // front. An all-blank text ends with start == end and becomes "".
  size_t start = 0;
  while (start < len && IsSpace(static_cast<unsigned char>(text[start]))) start++;
  size_t end = len;
  while (end > start && IsSpace(static_cast<unsigned char>(text[end - 1]))) end--;
  memmove(text, text + start, end - start);
  text[end - start] = 0;
}

void TrimCollapseBlanks(char* text) {
  Trim(text);
  if (!text) return;
  char* out = text;
  for (const char* in = text; *in; in++) {
    // A blank is dropped when the last byte written is already a blank; tabs are not collapsed,
    // and Trim has already removed blanks at both ends.
    if (*in == ' ' && out > text && out[-1] == ' ') continue;
    *out++ = *in;
  }
  *out = 0;
}

void TrimChars(char* text, const char* leading, const char* trailing) {
  if (!text) return;
  if (leading && *leading) {
    // strspn counts the leading run; memmove shifts the rest together with its terminator.
    size_t skip = strspn(text, leading);
    if (skip) memmove(text, text + skip, strlen(text + skip) + 1);
  }
  if (trailing && *trailing) {
    // Trailing characters are cut one at a time, each replaced by a terminator.
    size_t len = strlen(text);
    while (len > 0 && strchr(trailing, text[len - 1])) text[--len] = 0;
  }
}

int ReplaceExtension(char* path, size_t size, const char* ext) {
  if (!path || size == 0) return 0;
  if (!ext) ext = "";
  // The work is done on a copy, so path stays unchanged when the result does not fit.
  std::string p(path);
  size_t sep = p.find_last_of("/\\");
  size_t dot = p.rfind('.');
  // A point counts only when it follows the last '/' or '\'; "dir.d/file" has none and becomes
  // "dir.d/file.txt".
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) p.resize(dot);
  // "txt" and ".txt" give the same result; an empty ext leaves the name ending in a point.
  if (ext[0] != '.') p += '.';
  p += ext;
  // The terminator needs one byte, hence >=.
  if (p.size() >= size) return 0;
  memcpy(path, p.c_str(), p.size() + 1);
  return 1;
}

void XorBuffer(void* dst, const void* src, size_t count) {
  if (!dst || !src || count == 0) return;
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  for (size_t i = 0; i < count; i++) d[i] ^= s[i];
}

void Utf8ToLatin1(char* text) {
  if (!text) return;
  // In place works because each 2- to 4-byte sequence yields one byte, so out never passes in.
  auto* in = reinterpret_cast<unsigned char*>(text);
  auto* out = in;
  while (*in) {
    unsigned char c = *in;
    if (c < 0x80) {
      *out++ = c;
      in++;
      continue;
    }
    int n;
    uint32_t v;
    // Example: C3 A9 starts with v 0x03, then (0x03 << 6) | 0x29 gives 0xE9.
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      v = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      v = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      v = c & 0x07;
    } else {
      *out++ = c;  // no sequence starts here: the byte stays as it is
      in++;
      continue;
    }
    bool cut = false;
    for (int i = 1; i <= n; i++) {
      if (in[i] == 0) {
        cut = true;
        break;
      }
      v = (v << 6) | (in[i] & 0x3F);
    }
    // A sequence cut off by the terminator ends the text at that point.
    if (cut) break;
    in += n + 1;
    // A sequence that decodes to 0 ends the text as well.
    if (v == 0) break;
    *out++ = v < 0x100 ? static_cast<unsigned char>(v) : ' ';
  }
  *out = 0;
}

void Latin1ToUtf8(char* dst, const char* src) {
  if (!dst) return;
  if (!src) src = "";
  auto* out = reinterpret_cast<unsigned char*>(dst);
  // Bytes from 0x80 become two: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
  for (auto* in = reinterpret_cast<const unsigned char*>(src); *in; in++) {
    if (*in < 0x80) {
      *out++ = *in;
    } else {
      *out++ = 0xC0 | (*in >> 6);
      *out++ = 0x80 | (*in & 0x3F);
    }
  }
  *out = 0;
}

int Latin1ToWide(char16_t* dst, size_t size, const char* src) {
  // size is in bytes, so 8 bytes hold 4 characters.
  size_t chars = size / 2;
  if (!dst || chars == 0) return 0;
  if (!src) {
    dst[0] = 0;
    return 0;
  }
  for (size_t i = 0; i < chars; i++) {
    // Bytes are widened as unsigned, so 0xE9 becomes U+00E9.
    dst[i] = static_cast<unsigned char>(src[i]);
    if (src[i] == 0) return int(i);
  }
  // No terminator within chars: the last slot is overwritten, so "abcdef" into 8 bytes gives "abc"
  // and the result 4.
  dst[chars - 1] = 0;
  return int(chars);
}

int WideToLatin1(char* dst, size_t size, const char16_t* src) {
  if (!dst || size == 0) return 0;
  if (!src) {
    dst[0] = 0;
    return 0;
  }
  // Here size counts bytes of dst, one per character.
  for (size_t i = 0; i < size; i++) {
    char16_t c = src[i];
    dst[i] = c > 0xFF ? '?' : static_cast<char>(c);
    if (c == 0) return int(i);
  }
  dst[size - 1] = 0;
  return int(size);
}

int ConvertCodePage(int toCodePage, char* dst, size_t size, int fromCodePage, const char* src) {
  if (!src || !dst || size == 0) return 0;
  std::string fromBuf, toBuf;
  // The conversion goes through UTF-32LE in two steps, so any pair of encodings iconv knows can be
  // combined.
  iconv_t widen = iconv_open("UTF-32LE", CodePageName(fromCodePage, fromBuf));
  if (widen == iconv_t(-1)) return 0;
  iconv_t narrow = iconv_open(CodePageName(toCodePage, toBuf), "UTF-32LE");
  if (narrow == iconv_t(-1)) {
    iconv_close(widen);
    return 0;
  }
  // Undecodable input becomes U+FFFD, unmappable output "?", as the system's
  // own conversions do by default.
  std::u32string wide;
  char* in = const_cast<char*>(src);
  size_t inLeft = strlen(src);
  // The output holds one char32_t, so each call yields at most one code point. outLeft 0 means one
  // was produced, and E2BIG then only means more input remains.
  while (inLeft > 0) {
    char32_t c;
    char* out = reinterpret_cast<char*>(&c);
    size_t outLeft = sizeof c;
    size_t r = iconv(widen, &in, &inLeft, &out, &outLeft);
    if (outLeft == 0) {
      wide += c;
    } else if (r == size_t(-1) && errno != E2BIG) {
      wide += char32_t(0xFFFD);
      in++;
      inLeft--;
      iconv(widen, nullptr, nullptr, nullptr, nullptr);
    }
  }
  std::string result;
  // Each code point is narrowed on its own into a 16-byte buffer, so one unmappable character
  // costs only a "?".
  for (char32_t c : wide) {
    char bytes[16];
    char* in2 = reinterpret_cast<char*>(&c);
    size_t in2Left = sizeof c;
    char* out = bytes;
    size_t outLeft = sizeof bytes;
    if (iconv(narrow, &in2, &in2Left, &out, &outLeft) == size_t(-1)) {
      iconv(narrow, nullptr, nullptr, nullptr, nullptr);
      result += '?';
    } else {
      result.append(bytes, size_t(out - bytes));
    }
  }
  iconv_close(widen);
  iconv_close(narrow);
  StrLCopy(dst, result.c_str(), size);
  // StrLCopy cuts the result to size, but the full length plus terminator is returned, so a value
  // above size means it was cut.
  return int(result.size() + 1);
}
