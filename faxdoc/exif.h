// The orientation a photo's EXIF block gives (the APP1 block of a JPEG that
// cameras and phones write), for drawing the photo as image viewers show it.
#pragma once
#include <cstddef>
#include <cstdint>

// The EXIF Orientation tag (orient.h: 1 to 8) of the first directory of an
// APP1 block's bytes ("Exif", two zero bytes, then a TIFF header and its
// directories, either byte order); 1 when the block is no EXIF block, holds
// no such tag, or the tag or the directory lies beyond the block's end.
// Reads nothing outside data .. data + size.
int ExifOrientation(const uint8_t* data, size_t size);
