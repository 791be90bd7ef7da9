/*
 * Reads the Orientation tag of an EXIF APP1 block by treating the bytes after the six-byte prefix
 * as a TIFF. It takes the byte order from "II" or "MM", checks the magic 42 and walks the first
 * directory's 12-byte entries. Every read goes through ExifTiff's bounds-checked U16 and U32, so
 * any offset past the end gives 1.
 */
#include "exif.h"

#include <cstring>

#include "orient.h"

namespace {

// A TIFF held in an EXIF block: every read is checked against its end.
struct ExifTiff {
  const uint8_t* data;
  size_t size;
  bool little;

  bool U16(size_t at, uint32_t* v) const {
    // Written as size - at rather than at + 2 so that no huge offset can wrap past the check.
    if (at > size || size - at < 2) return false;
    *v = little ? uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 : uint32_t(data[at]) << 8 | data[at + 1];
    return true;
  }
  bool U32(size_t at, uint32_t* v) const {
    uint32_t a = 0, b = 0;
    if (!U16(at, &a) || !U16(at + 2, &b)) return false;
    *v = little ? a | b << 16 : a << 16 | b;
    return true;
  }
};

constexpr uint32_t kOrientationTag = 0x0112;
constexpr uint32_t kShort = 3;

}  // namespace

int ExifOrientation(const uint8_t* data, size_t size) {
  static const uint8_t kMagic[6] = {'E', 'x', 'i', 'f', 0, 0};
  // Needs the six prefix bytes plus the 8-byte TIFF header (byte order, 42, first directory
  // offset) before anything is read.
  if (!data || size < sizeof kMagic + 8 || memcmp(data, kMagic, sizeof kMagic) != 0) return 1;
  ExifTiff tiff{data + sizeof kMagic, size - sizeof kMagic, false};
  if (memcmp(tiff.data, "II", 2) == 0)
    tiff.little = true;
  else if (memcmp(tiff.data, "MM", 2) != 0)
    return 1;
  uint32_t magic = 0, first = 0, count = 0;
  if (!tiff.U16(2, &magic) || magic != 42 || !tiff.U32(4, &first) || !tiff.U16(first, &count)) return 1;
  for (uint32_t i = 0; i < count; ++i) {
    // Computed in size_t so that a first offset near 2^32 plus the entries cannot wrap; an entry
    // past the end stops the walk with 1.
    const size_t entry = size_t(first) + 2 + size_t(i) * 12;
    uint32_t tag = 0, type = 0, n = 0, value = 0;
    if (!tiff.U16(entry, &tag) || !tiff.U16(entry + 2, &type) || !tiff.U32(entry + 4, &n) ||
        !tiff.U16(entry + 8, &value))
      return 1;
    // (a SHORT's value lies in the first two bytes of the entry's value field)
    if (tag == kOrientationTag) return type == kShort && n == 1 ? OrientValue(int(value)) : 1;
  }
  return 1;
}
