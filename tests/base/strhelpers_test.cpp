/*
 * Table-driven tests of the C string helpers: bounded and counted copies, searches and affix
 * tests, wildcard matching and renaming, quoted splitting into a StrList, file-name mapping,
 * Latin-1 lower-casing, trimming, extension replacement, XOR, and conversions among UTF-8,
 * Latin-1, char16_t and code pages. Null inputs are passed throughout to pin down what each helper
 * returns for them. iconv serves as the reference for valid UTF-8 to Latin-1 input.
 */
#include "strhelpers.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "strlist.h"

TEST(StrHelpers, BoundedCopyAndAppend) {
  char buf[16];
  // StrLCopy returns the full source length, 6 here, though size 4 holds only 3 characters and a
  // terminator; a result of size or more means the copy was cut.
  EXPECT_EQ(StrLCopy(buf, "abcdef", 4), 6u);
  EXPECT_STREQ(buf, "abc");
  strcpy(buf, "keep");
  // With size 0 nothing is written, not even a terminator, so the old text stays.
  EXPECT_EQ(StrLCopy(buf, "abcdef", 0), 6u);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(StrLCopy(buf, "abc", 4), 3u);
  EXPECT_STREQ(buf, "abc");

  // ret is the length StrLCat tried to build, for example 2 + 4 = 6 for "ab" and "cdef", though
  // only "abcd" fits in 5 bytes.
  struct Cat {
    const char* dst;
    const char* src;
    size_t size;
    const char* result;
    size_t ret;
  } cats[] = {
      {"ab", "cdef", 5, "abcd", 6},
      {"abcd", "xy", 5, "abcd", 6},      // full already: size - 1 + length(src)
      {"", "xyz", 4, "xyz", 3},
      {"a", "", 2, "a", 1},
  };
  for (const Cat& c : cats) {
    strcpy(buf, c.dst);
    EXPECT_EQ(StrLCat(buf, c.src, c.size), c.ret) << c.dst << "+" << c.src;
    EXPECT_STREQ(buf, c.result);
  }
  // no terminator within size: nothing written, size + length(src)
  char raw[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(StrLCat(raw, "xy", 4), 6u);
  EXPECT_EQ(memcmp(raw, "abcd", 4), 0);

  char16_t w[4];
  EXPECT_EQ(WStrLCopy(w, u"abcdef", 4), 6u);
  EXPECT_EQ(std::u16string(w), u"abc");
  char16_t w2[5] = u"ab";
  EXPECT_EQ(WStrLCat(w2, u"cdef", 5), 6u);
  EXPECT_EQ(std::u16string(w2), u"abcd");

  strcpy(buf, "abc");
  // StrAppend takes the buffer size and returns the buffer, cutting "def" so that 5 characters and
  // a terminator fit in 6 bytes.
  EXPECT_EQ(StrAppend(buf, 6, "def"), buf);
  EXPECT_STREQ(buf, "abcde");
  // StrAppendChar has no bound and returns a pointer to the character it added, here buf + 5.
  char* p = StrAppendChar(buf, 'x');
  EXPECT_EQ(p, buf + 5);
  EXPECT_STREQ(buf, "abcdex");
  strcpy(buf, "ab");
  StrAppendCharBounded(buf, 4, 'c');
  EXPECT_STREQ(buf, "abc");
  StrAppendCharBounded(buf, 4, 'd');  // full: dropped
  EXPECT_STREQ(buf, "abc");
  // A size below the current length leaves the text untouched.
  StrAppendCharBounded(buf, 1, 'd');
  EXPECT_STREQ(buf, "abc");
}

TEST(StrHelpers, CopyCountedPacksTexts) {
  char buf[8];
  memset(buf, '#', sizeof buf);
  int32_t remaining = 8;
  // StrCopyCounted copies the text with its terminator, subtracts the bytes used from remaining
  // and returns the position past them: "ab" uses 3 of 8, leaving 5.
  char* p = StrCopyCounted(buf, &remaining, "ab");
  EXPECT_EQ(p, buf + 3);
  EXPECT_EQ(remaining, 5);
  p = StrCopyCounted(p, &remaining, nullptr);  // empty text: just its terminator
  EXPECT_EQ(p, buf + 4);
  p = StrCopyCounted(p, &remaining, "wxyz");  // 4 bytes left: unterminated
  EXPECT_EQ(p, buf + 8);
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(memcmp(buf, "ab\0\0wxyz", 8), 0);
  // With nothing remaining it copies nothing and returns p as given; a null buffer or null counter
  // gives nullptr.
  EXPECT_EQ(StrCopyCounted(p, &remaining, "more"), p);
  EXPECT_EQ(StrCopyCounted(nullptr, &remaining, "a"), nullptr);
  EXPECT_EQ(StrCopyCounted(buf, nullptr, "a"), nullptr);

  // StrNDup copies at most n characters and terminates the copy; it and MemDup's copy, which keeps
  // embedded zero bytes, are released with free.
  char* d = StrNDup("abcdef", 3);
  EXPECT_STREQ(d, "abc");
  free(d);
  d = StrNDup("ab", 10);
  EXPECT_STREQ(d, "ab");
  free(d);
  void* m = MemDup("a\0b", 3);
  EXPECT_EQ(memcmp(m, "a\0b", 3), 0);
  free(m);
}

TEST(StrHelpers, SearchAndCompare) {
  const char* text = "Hello World";
  EXPECT_EQ(StrFindNoCase(text, "WORLD"), text + 6);
  EXPECT_EQ(StrFindNoCase(text, ""), text);
  EXPECT_EQ(StrFindNoCase(text, "worlds"), nullptr);

  struct Affix {
    const char* text;
    const char* affix;
    int starts, startsNoCase, ends, endsNoCase;
  } cases[] = {
      {"report.TXT", "report", 1, 1, 0, 0},
      {"report.TXT", "REPORT", 0, 1, 0, 0},
      {"report.TXT", ".txt", 0, 0, 0, 1},
      {"report.TXT", ".TXT", 0, 0, 1, 1},
      {"report.TXT", "", 0, 1, 1, 1},  // empty prefix: exact 0, without case 1
      {"ab", "abc", 0, 0, 0, 0},       // text shorter than the affix
      {nullptr, "a", 0, 0, 0, 0},
      {"a", nullptr, 0, 0, 0, 0},
  };
  for (const Affix& c : cases) {
    SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + " / " + (c.affix ? c.affix : "(null)"));
    EXPECT_EQ(StartsWith(c.text, c.affix), c.starts);
    EXPECT_EQ(StartsWithNoCase(c.text, c.affix), c.startsNoCase);
    EXPECT_EQ(EndsWith(c.text, c.affix), c.ends);
    EXPECT_EQ(EndsWithNoCase(c.text, c.affix), c.endsNoCase);
  }

  const char* s = "a/b/c";
  EXPECT_EQ(StrChr(s, '/'), s + 1);
  EXPECT_EQ(StrRChr(s, '/'), s + 3);
  // Unlike strchr, searching for the terminator itself finds nothing.
  EXPECT_EQ(StrChr(s, 0), nullptr);
  EXPECT_EQ(StrRChr(s, 0), nullptr);
  EXPECT_EQ(StrRChr("", 'a'), nullptr);
  EXPECT_EQ(StrChr(nullptr, 'a'), nullptr);
  EXPECT_EQ(StrLastChar(s), 'c');
  EXPECT_EQ(StrLastChar(""), 0);
  EXPECT_EQ(StrLastChar(nullptr), 0);

  const char data[] = {'x', 'y', 'a', 'b', 'c'};
  // MemFind looks for a terminated needle only within the first dataLen bytes of unterminated
  // data; an empty needle or zero length finds nothing.
  EXPECT_EQ(MemFind(data, "xyabc", 5), data);      // fills the data exactly
  EXPECT_EQ(MemFind(data, "bc", 5), data + 3);     // ends on the last byte
  EXPECT_EQ(MemFind(data, "abc", 4), nullptr);     // beyond dataLen
  EXPECT_EQ(MemFind(data, "xyabcd", 5), nullptr);  // longer than the data
  EXPECT_EQ(MemFind(data, "", 5), nullptr);
  EXPECT_EQ(MemFind(data, "x", 0), nullptr);

  // Only tab, newline, carriage return and space count; vertical tab and form feed, which isspace
  // accepts, do not.
  for (int ch : {'\t', '\n', '\r', ' '}) EXPECT_EQ(IsSpace(ch), 1);
  for (int ch : {int('\v'), int('\f'), int('a'), 0}) EXPECT_EQ(IsSpace(ch), 0);
}

TEST(StrHelpers, ReadableTextTestsMemoryWithoutFaulting) {
  EXPECT_EQ(IsReadableText("abc"), 1);
  EXPECT_EQ(IsReadableText(nullptr), 0);
  long page = sysconf(_SC_PAGESIZE);
  // a text that runs from a readable page into an unreadable one
  char* mem = static_cast<char*>(
      mmap(nullptr, size_t(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  memset(mem, 'a', size_t(page));
  // The second page is made unreadable, so a scan that went past the first page would fault.
  ASSERT_EQ(mprotect(mem + page, size_t(page), PROT_NONE), 0);
  // Ten 'a' bytes with no terminator before the unreadable page: IsReadableText reports 0 instead
  // of faulting.
  EXPECT_EQ(IsReadableText(mem + page - 10), 0);
  mem[page - 1] = 0;
  // A terminator on the last readable byte makes the same pointer a readable 9-character text.
  EXPECT_EQ(IsReadableText(mem + page - 10), 1);
  munmap(mem, size_t(page) * 2);
}

TEST(StrHelpers, Wildcards) {
  struct Case {
    const char* text;
    const char* pattern;
    int exact, noCase;
  } cases[] = {
      {"report.TXT", "*.txt", 0, 1},
      {"report.txt", "*.txt", 1, 1},
      {"fax0001", "fax*", 1, 1},
      {"fax", "fax*", 1, 1},        // the star may stand for nothing
      {"fa", "fax*", 0, 0},
      {"abc", "abc", 1, 1},
      {"abc", "ABC", 0, 1},
      {"a", "*", 1, 1},             // a single star matches every non-empty text
      {"", "*", 0, 0},              // an empty text never matches
      {"abc", "", 0, 0},
      {"x.tif*", "*.tif*", 1, 1},   // only the leading star is a wildcard
      {"x.tif", "*.tif*", 0, 0},
      {"a*c", "a*c", 1, 1},         // a star inside is a plain character
      {"abc", "a*c", 0, 0},
      {nullptr, "*", 0, 0},
      {"a", nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + " ~ " + (c.pattern ? c.pattern : "(null)"));
    // The two differ only in case handling; both follow the star rules given in the table.
    EXPECT_EQ(WildcardMatch(c.text, c.pattern), c.exact);
    EXPECT_EQ(WildcardMatchNoCase(c.text, c.pattern), c.noCase);
  }

  // WildcardRename puts what the leading star of pattern matched where replacement has its star
  // and cuts the result to size; with no match it returns 0 and leaves the text, and a null
  // replacement empties it.
  struct Rename {
    const char* text;
    size_t size;
    const char* pattern;
    const char* replacement;
    int result;
    const char* after;
  } renames[] = {
      {"page1.TIF", 32, "*.tif", "*.sff", 1, "page1.sff"},
      {"fax0001", 32, "fax*", "old*", 1, "old0001"},
      {"fax0001", 32, "fax0001", "x*y", 1, "xy"},    // exact match captures nothing
      {"fax0001", 32, "*.tif", "*.sff", 0, "fax0001"},
      {"fax0001", 32, "fax*", "", 1, ""},
      {"fax0001", 32, "fax*", nullptr, 1, ""},
      {"page1.tif", 6, "*.tif", "*.sff", 1, "page1"},  // cut to the buffer
      {"page1.tif", 8, "*.tif", "*.sff", 1, "page1.s"},
  };
  for (const Rename& r : renames) {
    char buf[32];
    strcpy(buf, r.text);
    EXPECT_EQ(WildcardRename(buf, r.size, r.pattern, r.replacement), r.result) << r.text;
    EXPECT_STREQ(buf, r.after) << r.text << " " << r.pattern;
  }
}

TEST(StrHelpers, SplitQuoted) {
  struct Case {
    const char* text;
    const char* delimiters;
    std::vector<std::string> tokens;
  } cases[] = {
      {"\"b,c\";d", ",;", {"b,c", "d"}},
      {"'x'y", ",;", {"x", "y"}},
      {"a,,b", ",;", {"a", "b"}},
      {"\"abc", ",;", {"abc"}},
      {"\"\"", ",;", {""}},
      {"", ",;", {}},
      {"a, b", ",;", {"a", " b"}},          // blanks are ordinary
      {"a'b,c", ",;", {"a'b", "c"}},         // quotes inside a plain token are ordinary
      {"\"a;'b\",c", ",;", {"a;'b", "c"}},  // the other quote inside a quoted token
      {",;a;", ",;", {"a"}},
      {"a,b;c", nullptr, {"a,b;c"}},
      {"a,b;c", "", {"a,b;c"}},
  };
  for (const Case& c : cases) {
    StrList list;
    // Empty tokens between delimiters are dropped but a quoted empty one is kept, a missing
    // closing quote runs to the end, and with no delimiters the whole text is one token.
    int n = SplitQuoted(&list, c.text, c.delimiters);
    ASSERT_EQ(n, int(c.tokens.size())) << c.text;
    EXPECT_EQ(StrListMode(&list), STRLIST_OWNED);
    for (int i = 0; i < n; i++) EXPECT_EQ(StrListGet(&list, i), c.tokens[i]) << c.text;
    StrListFree(&list);
  }
  StrList list;
  EXPECT_EQ(SplitQuoted(&list, nullptr, ","), 0);
  EXPECT_EQ(SplitQuoted(nullptr, "a", ","), 0);
}

TEST(StrHelpers, FileNameMapCoversEveryByte) {
  // The characters that change; every other one of 0x20-0x7F stays.
  const std::string changed = " \"#$%&*+,/:<=>?@[\\]^`|\x7F";
  const std::string into = "_'-SPUSp.s;legSa_b_v'ph";
  ASSERT_EQ(changed.size(), into.size());
  // Starts at 1 because a zero byte would end the text; control bytes and bytes above 0x7F become
  // '_', and each listed character becomes the one at the same position in into.
  for (int c = 1; c < 256; c++) {
    char text[2] = {char(c), 0};
    MapFileNameChars(text);
    char expect;
    size_t pos = changed.find(char(c));
    if (c < 0x20 || c > 0x7F)
      expect = '_';
    else if (pos != std::string::npos)
      expect = into[pos];
    else
      expect = char(c);
    EXPECT_EQ(text[0], expect) << "byte " << c;
  }
  char name[] = "a b/c:d?.txt";
  MapFileNameChars(name);
  // Blank, slash, colon and question mark become _, s, ; and S, so the result stays one file name.
  EXPECT_STREQ(name, "a_bsc;dS.txt");
  char mixed[] = "\t\xFC";
  MapFileNameChars(mixed);
  EXPECT_STREQ(mixed, "__");
}

TEST(StrHelpers, LowerLatin1) {
  // The edges of both upper-case ranges, the multiplication sign between
  // them, and bytes that have no lower-case form in the table.
  const struct {
    int in, out;
  } cases[] = {
      {0x00, 0x00}, {0x40, 0x40}, {'A', 'a'},   {'M', 'm'},   {'Z', 'z'},   {0x5B, 0x5B},
      {'a', 'a'},   {'z', 'z'},   {0x7F, 0x7F}, {0x80, 0x80}, {0x8A, 0x8A}, {0x9F, 0x9F},
      {0xBF, 0xBF}, {0xC0, 0xE0}, {0xC4, 0xE4}, {0xD6, 0xF6}, {0xD7, 0xD7}, {0xD8, 0xF8},
      {0xDC, 0xFC}, {0xDE, 0xFE}, {0xDF, 0xDF}, {0xE0, 0xE0}, {0xE4, 0xE4}, {0xF7, 0xF7},
      {0xFE, 0xFE}, {0xFF, 0xFF},
  };
  // In the cases only A to Z and 0xC0 to 0xDE apart from 0xD7 move up by 0x20; 0xDF and the tested
  // bytes from 0xE0 up stay.
  for (const auto& c : cases)
    EXPECT_EQ(ToLowerLatin1(static_cast<unsigned char>(c.in)), c.out) << std::hex << c.in;
}

TEST(StrHelpers, Trims) {
  struct Case {
    const char* in;
    const char* trim;
    const char* collapse;
  } cases[] = {
      {"  a b \r\n", "a b", "a b"},
      {"\t a   b\t\tc  ", "a   b\t\tc", "a b\t\tc"},
      {" \t\r\n", "", ""},
      {"", "", ""},
      {"x", "x", "x"},
  };
  for (const Case& c : cases) {
    char a[64], b[64];
    strcpy(a, c.in);
    strcpy(b, c.in);
    Trim(a);
    // TrimCollapseBlanks also turns each inner run of spaces into one space but keeps tabs, as the
    // second case shows.
    TrimCollapseBlanks(b);
    EXPECT_STREQ(a, c.trim) << "[" << c.in << "]";
    EXPECT_STREQ(b, c.collapse) << "[" << c.in << "]";
  }
  Trim(nullptr);
  char t[] = "--+x+--";
  // The first set is trimmed from the start and the second from the end, so the '+' before the
  // trailing dashes stays.
  TrimChars(t, "-+", "-");
  EXPECT_STREQ(t, "x+");
  char u[] = "--x--";
  TrimChars(u, nullptr, "");
  EXPECT_STREQ(u, "--x--");
  char v[] = "----";
  TrimChars(v, "-", "-");
  EXPECT_STREQ(v, "");
}

TEST(StrHelpers, ReplaceExtensionLooksOnlyAtTheFileName) {
  struct Case {
    const char* path;
    const char* ext;
    size_t size;
    int result;
    const char* after;
  } cases[] = {
      {"/spool/fax.out/job", "pdf", 260, 1, "/spool/fax.out/job.pdf"},
      {"C:\\a.b\\file", "tif", 260, 1, "C:\\a.b\\file.tif"},
      {"/x/report.tar.gz", "zip", 260, 1, "/x/report.tar.zip"},
      {"srv.exe", ".log", 260, 1, "srv.log"},
      {"srv", "log", 260, 1, "srv.log"},
      {"/x/.profile", "bak", 260, 1, "/x/.bak"},
      {"srv.exe", "log", 8, 1, "srv.log"},
      {"srv.exe", "logs", 8, 0, "srv.exe"},  // would be cut: left as it was
  };
  for (const Case& c : cases) {
    char buf[260];
    strcpy(buf, c.path);
    // Only a dot after the last slash or backslash starts an extension, only the last extension is
    // replaced, a leading dot in ext is optional, and a dot-file's whole name counts as its
    // extension; "srv.log" fits 8 bytes exactly.
    EXPECT_EQ(ReplaceExtension(buf, c.size, c.ext), c.result) << c.path;
    EXPECT_STREQ(buf, c.after);
  }
}

TEST(StrHelpers, XorBuffer) {
  unsigned char a[3] = {0x0F, 0xF0, 0xAA};
  const unsigned char b[3] = {0xFF, 0xFF, 0xAA};
  XorBuffer(a, b, 3);
  EXPECT_EQ(a[0], 0xF0);
  EXPECT_EQ(a[1], 0x0F);
  EXPECT_EQ(a[2], 0x00);
  XorBuffer(a, nullptr, 3);
  EXPECT_EQ(a[0], 0xF0);
}

// iconv as the reference for the valid inputs.
std::string IconvToLatin1(const std::string& utf8) {
  iconv_t cd = iconv_open("ISO-8859-1", "UTF-8");
  // Latin-1 output is never longer than its UTF-8 input, so one spare byte is enough; the string
  // is then shrunk to what iconv wrote.
  std::string out(utf8.size() + 1, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* o = out.data();
  size_t oLeft = out.size();
  iconv(cd, &in, &inLeft, &o, &oLeft);
  iconv_close(cd);
  out.resize(out.size() - oLeft);
  return out;
}

TEST(StrHelpers, Utf8AndLatin1) {
  const std::string german = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, \xC3\x84rger \xC3\xBC" "ber M\xC3\xA4rz";
  char buf[128];
  strcpy(buf, german.c_str());
  Utf8ToLatin1(buf);
  EXPECT_EQ(std::string(buf), IconvToLatin1(german));
  EXPECT_EQ(std::string(buf), "Gr\xFC\xDF" "e aus K\xF6ln, \xC4rger \xFC" "ber M\xE4rz");

  struct Case {
    std::string in, out;
  } cases[] = {
      {"1 \xE2\x82\xAC", "1  "},              // the euro sign becomes one blank
      {"\xF0\x9F\x98\x80!", " !"},             // four-byte form
      {"ab\xC3", "ab"},                        // cut inside a sequence: dropped
      {"ab\xE2\x82", "ab"},
      {"a\xC0\x80" "b", "a"},                  // an overlong zero ends the text
      {"\xFC" "ber", "\xFC" "ber"},            // no sequence starts at 0xFC: kept
  };
  for (const Case& c : cases) {
    strcpy(buf, c.in.c_str());
    Utf8ToLatin1(buf);
    EXPECT_EQ(std::string(buf), c.out);
  }

  char utf8[64];
  Latin1ToUtf8(utf8, "M\xE4rz \xFF");
  EXPECT_STREQ(utf8, "M\xC3\xA4rz \xC3\xBF");
  Utf8ToLatin1(utf8);
  EXPECT_STREQ(utf8, "M\xE4rz \xFF");
}

TEST(StrHelpers, WideConversions) {
  char16_t w[16];
  // The size is in bytes: 8 bytes hold 4 char16_t, so only 3 characters and a terminator fit.
  EXPECT_EQ(Latin1ToWide(w, 8, "abcdefghij"), 4);  // 3 characters and a terminator
  EXPECT_EQ(std::u16string(w), u"abc");
  EXPECT_EQ(Latin1ToWide(w, sizeof w, "M\xE4rz"), 4);
  EXPECT_EQ(std::u16string(w), u"M\u00E4rz");
  EXPECT_EQ(Latin1ToWide(w, 0, "a"), 0);
  EXPECT_EQ(Latin1ToWide(w, sizeof w, nullptr), 0);
  EXPECT_EQ(w[0], 0);

  char n[8];
  EXPECT_EQ(WideToLatin1(n, sizeof n, u"\u20AC \u00E4"), 3);
  // The euro sign has no Latin-1 form and becomes '?'.
  EXPECT_STREQ(n, "? \xE4");
  EXPECT_EQ(WideToLatin1(n, 4, u"abcdef"), 4);
  EXPECT_STREQ(n, "abc");
}

TEST(StrHelpers, ConvertCodePage) {
  char out[64];
  // Converts from Latin-1 (28591) into UTF-8 (65001), as the bytes show; the result is the output
  // size with its terminator, 5 bytes plus 1.
  EXPECT_EQ(ConvertCodePage(65001, out, sizeof out, 28591, "M\xE4rz"), 6);
  EXPECT_STREQ(out, "M\xC3\xA4rz");
  // Code page 1252 holds the euro sign as 0x80; 3 bytes plus the terminator give 4.
  EXPECT_EQ(ConvertCodePage(1252, out, sizeof out, 65001, "\xE2\x82\xAC 5"), 4);
  EXPECT_STREQ(out, "\x80 5");
  // unmappable characters become "?"
  EXPECT_EQ(ConvertCodePage(28591, out, sizeof out, 65001, "\xE2\x82\xAC"), 2);
  EXPECT_STREQ(out, "?");
  // The result is the size the whole conversion needs, 4 bytes plus a terminator, though only the
  // first two bytes and a terminator fit in 3.
  EXPECT_EQ(ConvertCodePage(65001, out, 3, 28591, "\xE4\xE4"), 5);  // cut by the copy
  EXPECT_STREQ(out, "\xC3\xA4");
  EXPECT_EQ(ConvertCodePage(65001, nullptr, 3, 28591, "a"), 0);
  EXPECT_EQ(ConvertCodePage(65001, out, 3, 28591, nullptr), 0);
}
