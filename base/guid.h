// GUIDs and their one text form: 36 lower-case hexadecimal digits with
// hyphens, "0123abcd-45ef-6789-0a0b-0c0d0e0f1011", no braces.
#pragma once
#include <cstddef>
#include <cstdint>

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16);

// Fills guid with a new random GUID (version 4); 0 on success, else the
// failure status (the record is then all zero).
int32_t CreateGuid(Guid* guid);
// Creates a GUID and writes its text into buf (cut to size).
void NewGuidText(char* buf, size_t size);
// The same as UTF-16 text (count in characters).
void NewGuidTextW(char16_t* buf, size_t count);
// Writes the text of guid; the characters written, -1 when it was cut.
int GuidToText(char* buf, size_t size, const Guid* guid);
int GuidToTextW(char16_t* buf, size_t count, const Guid* guid);
