// JPEG data as real encoders write them, for the tests of photos and scanner
// pages: the quirks about whole data that encoders write, data really lost,
// and a JPEG stream stored as the one strip of a TIFF, as scanners do.
#pragma once
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace photos {

// Where the marker (0xFF, code) first stands in a JPEG's bytes; npos when
// it does not.
inline size_t Marker(const std::vector<uint8_t>& jpeg, uint8_t code, size_t from = 2) {
  for (size_t i = from; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == code) return i;
  return std::string::npos;
}

// The quirks real encoders write, all about data that are whole, and the
// damage of data really lost.
enum Quirk {
  kNone,
  kExtraneousBytes,   // 3 stray bytes before the quantisation tables (0xdb)
  kJfifRevision,      // JFIF revision 2.01
  kSequentialSos,     // a sequential scan's header with Se = 0
  kNoEoi,             // the end marker left off
  kCutAtHalf,         // stray bytes before 0xdb, and the data cut at half
  kCutBeforeLastScans,  // a progressive file ending before its sixth scan
};

inline std::vector<uint8_t> WithQuirk(std::vector<uint8_t> jpeg, Quirk quirk) {
  switch (quirk) {
    case kNone: break;
    case kExtraneousBytes:
    case kCutAtHalf: {
      const size_t dqt = Marker(jpeg, 0xDB);
      EXPECT_NE(dqt, std::string::npos);
      jpeg.insert(jpeg.begin() + ptrdiff_t(dqt), 3, uint8_t(0));
      if (quirk == kCutAtHalf) jpeg.resize(jpeg.size() / 2);
      break;
    }
    case kJfifRevision:
      EXPECT_EQ(memcmp(jpeg.data() + 6, "JFIF", 5), 0);
      jpeg[11] = 2;
      jpeg[12] = 1;
      break;
    case kSequentialSos: {
      const size_t sos = Marker(jpeg, 0xDA);
      EXPECT_NE(sos, std::string::npos);
      const size_t length = size_t(jpeg[sos + 2]) << 8 | jpeg[sos + 3];
      jpeg[sos + 2 + length - 2] = 0;  // Se
      break;
    }
    case kNoEoi: jpeg.resize(jpeg.size() - 2); break;
    case kCutBeforeLastScans: {
      size_t at = 2;
      for (int scan = 0; scan < 6 && at != std::string::npos; ++scan) at = Marker(jpeg, 0xDA, at + 2);
      EXPECT_NE(at, std::string::npos);
      jpeg.resize(at);
      break;
    }
  }
  return jpeg;
}

// A colour page as scanners store it: one strip of JPEG (YCbCr 4:2:0, the
// stream whole with its tables), the strip written as given.
inline void WriteJpegStripTiff(const std::string& path, const std::vector<uint8_t>& jpeg, uint32_t w, uint32_t h) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0f);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 200.0f);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  ASSERT_EQ(TIFFWriteRawStrip(tif, 0, const_cast<uint8_t*>(jpeg.data()), tmsize_t(jpeg.size())), tmsize_t(jpeg.size()));
  ASSERT_TRUE(TIFFWriteDirectory(tif));
  TIFFClose(tif);
}

}  // namespace photos
