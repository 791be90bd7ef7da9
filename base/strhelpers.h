// Text toolkit over caller-owned buffers: bounded copy and append, searches,
// wildcards, the list tokenizer, the file-name map, trims and conversions
// between UTF-8, Latin-1 and UTF-16.
//
// Texts are zero-terminated 8-bit texts; sizes are in bytes with the
// terminator included. Wide texts are UTF-16 (char16_t) with sizes in
// characters, except for Latin1ToWide and WideToLatin1. Comparisons "without
// case" fold ASCII letters only.
#pragma once
#include <cstddef>
#include <cstdint>

struct StrList;

// Copies src into dst (at most size - 1 bytes, always terminated when size is
// not 0); the result is the length of src, so a result >= size means cut.
size_t StrLCopy(char* dst, const char* src, size_t size);
size_t WStrLCopy(char16_t* dst, const char16_t* src, size_t count);
// Appends src to dst within size bytes; the result is min(length of dst,
// size) + length of src (>= size means cut). Nothing is written when dst holds
// no terminator within size.
size_t StrLCat(char* dst, const char* src, size_t size);
size_t WStrLCat(char16_t* dst, const char16_t* src, size_t count);
// StrLCat with the arguments in this order; returns dst.
char* StrAppend(char* dst, size_t size, const char* src);
// Writes ch and a new terminator at the end of text (no bound); returns the
// position of ch.
char* StrAppendChar(char* text, char ch);
// Appends ch when text holds fewer than size - 1 characters.
void StrAppendCharBounded(char* text, size_t size, char ch);
// Packs src (null = empty) with its terminator at dst, counting down
// *remaining per byte and stopping at 0 (unterminated); returns the position
// behind the last byte written, dst when *remaining is 0, null when dst or
// remaining is null.
char* StrCopyCounted(char* dst, int32_t* remaining, const char* src);
// A malloc'ed copy of the first n characters of text (of all when shorter);
// null when memory runs out.
char* StrNDup(const char* text, size_t n);
// A malloc'ed copy of n bytes; null when memory runs out.
void* MemDup(const void* data, size_t n);

// First position where pattern occurs in text without case; text itself for
// an empty pattern; null when it does not occur.
char* StrFindNoCase(const char* text, const char* pattern);
// 1 when text begins with prefix (exact); 0 when either is null or prefix is
// empty.
int StartsWith(const char* text, const char* prefix);
// 1 when text begins with prefix without case (an empty prefix matches); 0
// when either is null.
int StartsWithNoCase(const char* text, const char* prefix);
// 1 when text ends with suffix (an empty suffix matches); 0 when either is
// null or text is shorter.
int EndsWith(const char* text, const char* suffix);
int EndsWithNoCase(const char* text, const char* suffix);
// First / last occurrence of ch; null for a null text (StrRChr: or an empty
// one) and for ch 0.
char* StrChr(const char* text, int ch);
char* StrRChr(const char* text, int ch);
// The last character; 0 for a null or empty text.
char StrLastChar(const char* text);
// First position in data[0..dataLen) where the bytes of text occur wholly;
// null when an argument is null or 0, text is empty or longer than dataLen.
void* MemFind(const void* data, const char* text, size_t dataLen);
// 1 when every byte of text up to its terminator can be read, else 0.
int IsReadableText(const char* text);
// 1 for tab, line feed, carriage return and blank.
int IsSpace(int ch);
// Wildcard test: only a "*" at the very start or the very end of pattern is a
// wildcard; a null or empty text or pattern never matches.
int WildcardMatch(const char* text, const char* pattern);
int WildcardMatchNoCase(const char* text, const char* pattern);
// When text matches pattern (without case), rebuilds text from replacement,
// each "*" standing for the part the pattern's wildcard matched; 1 changed,
// 0 no match (text unchanged).
int WildcardRename(char* text, size_t size, const char* pattern, const char* replacement);

// Splits text at any of delimiters into list (re-initialised as an owned
// list); double or single quotes enclose a token. Returns the token count.
int SplitQuoted(StrList* list, const char* text, const char* delimiters);
// Maps every byte in place to one that is safe in a file name.
void MapFileNameChars(char* text);
// Latin-1 aware lower case.
unsigned char ToLowerLatin1(unsigned char ch);
// Removes blanks, tabs, CR and LF at both ends in place.
void Trim(char* text);
// Trim, then every run of blanks becomes one blank.
void TrimCollapseBlanks(char* text);
// Removes leading characters found in leading and trailing ones found in
// trailing (a null or empty set trims nothing on its side).
void TrimChars(char* text, const char* leading, const char* trailing);
// Replaces the extension of the file name in path (the part after the last
// point behind the last separator; a name without one gets ext appended).
// 1 done; 0 when the result would not fit in size, path then unchanged.
int ReplaceExtension(char* path, size_t size, const char* ext);
// dst[i] ^= src[i] for i below count.
void XorBuffer(void* dst, const void* src, size_t count);

// UTF-8 to Latin-1 in place; characters above 0xFF become blanks.
void Utf8ToLatin1(char* text);
// Latin-1 to UTF-8; dst must hold 2 * length(src) + 1 bytes.
void Latin1ToUtf8(char* dst, const char* src);
// Latin-1 to UTF-16 into size bytes; the characters written before the
// terminator (size / 2 when cut).
int Latin1ToWide(char16_t* dst, size_t size, const char* src);
// UTF-16 to Latin-1 into size bytes, "?" for characters above 0xFF; the
// characters written before the terminator (size when cut).
int WideToLatin1(char* dst, size_t size, const char16_t* src);
// Converts src from one Windows code page (1252, 28591, 65001, 850 ...) to
// another; the bytes of the result with its terminator, 0 on failure.
int ConvertCodePage(int toCodePage, char* dst, size_t size, int fromCodePage, const char* src);
