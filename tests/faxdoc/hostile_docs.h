// Small files that make large pages, written on the spot for the tests and
// the benchmark of documents from outside: a TIFF of one huge Deflate tile, a
// TIFF of one huge JPEG strip (whose strip is a JPEG file of its own), a huge
// PNG, a long TIFF of grey pages, PDFs of given page sizes, PDFs whose
// drawing never ends (forms in forms, a Flate bomb), a progressive JPEG, and
// TIFFs whose directory chain breaks.
// Each picture is a checkerboard of large squares, so that it compresses to
// little but is not blank.
#pragma once
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace hostile {

// Grey value of pixel (x, y) of the checkerboard.
inline uint8_t Checker(uint32_t x, uint32_t y) { return ((x / 500 + y / 500) % 2) ? 255 : 40; }

inline void CheckerRow(uint32_t y, std::vector<uint8_t>& row) {
  for (uint32_t x = 0; x < row.size(); ++x) row[x] = Checker(x, y);
}

inline void GreyTags(TIFF* tif, uint32_t width, uint32_t height) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0f);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0f);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
}

// A grey page of side x side pixels stored as one Deflate tile (side a
// multiple of 16), the tile coded here a row at a time.
inline bool OneTileTiff(const std::string& path, uint32_t side) {
  z_stream z{};
  if (deflateInit(&z, 1) != Z_OK) return false;
  std::vector<uint8_t> coded, row(side), out(1 << 16);
  for (uint32_t y = 0; y <= side; ++y) {
    if (y < side) CheckerRow(y, row);
    z.next_in = y < side ? row.data() : nullptr;
    z.avail_in = y < side ? side : 0;
    int rc;
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      rc = deflate(&z, y < side ? Z_NO_FLUSH : Z_FINISH);
      coded.insert(coded.end(), out.data(), out.data() + (out.size() - z.avail_out));
    } while (z.avail_out == 0 || (y == side && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  GreyTags(tif, side, side);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_TILEWIDTH, side);
  TIFFSetField(tif, TIFFTAG_TILELENGTH, side);
  bool ok = TIFFWriteRawTile(tif, 0, coded.data(), tmsize_t(coded.size())) == tmsize_t(coded.size());
  TIFFClose(tif);
  return ok;
}

// A grey page of width x height pixels stored as one JPEG strip that carries
// its own tables, so that the strip is a JPEG file as well.
inline bool JpegStripTiff(const std::string& path, uint32_t width, uint32_t height) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  GreyTags(tif, width, height);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
  TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 50);
  TIFFSetField(tif, TIFFTAG_JPEGTABLESMODE, 0);
  std::vector<uint8_t> row(width);
  bool ok = true;
  for (uint32_t y = 0; ok && y < height; ++y) {
    CheckerRow(y, row);
    ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
  }
  TIFFClose(tif);
  return ok;
}

// The one strip of such a TIFF written out as a JPEG file.
inline bool JpegOfStrip(const std::string& tiff, const std::string& jpeg) {
  TIFF* tif = TIFFOpen(tiff.c_str(), "r");
  if (!tif) return false;
  std::vector<uint8_t> strip(size_t(TIFFGetStrileByteCount(tif, 0)));
  bool ok = !strip.empty() && TIFFReadRawStrip(tif, 0, strip.data(), tmsize_t(strip.size())) == tmsize_t(strip.size());
  TIFFClose(tif);
  FILE* out = ok ? fopen(jpeg.c_str(), "wb") : nullptr;
  if (!out) return false;
  ok = fwrite(strip.data(), 1, strip.size(), out) == strip.size();
  return fclose(out) == 0 && ok;
}

// A TIFF of count grey pages of width x height (Deflate, a few KB each),
// each with a mid-grey band over its top band rows: dithered for the fax,
// the band makes a few hundred KB of SFF a page.
inline bool GreyBandTiff(const std::string& path, int count, uint32_t width, uint32_t height, uint32_t band) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  std::vector<uint8_t> grey(width, 128), white(width, 255);
  bool ok = true;
  for (int i = 0; ok && i < count; ++i) {
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    GreyTags(tif, width, height);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 256);
    for (uint32_t y = 0; ok && y < height; ++y) ok = TIFFWriteScanline(tif, (y < band ? grey : white).data(), y, 0) == 1;
    ok = ok && TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return ok;
}

// A grey, not interlaced PNG of side x side pixels.
inline bool BigPng(const std::string& path, uint32_t side) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_compression_level(png, 6);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(side);
  for (uint32_t y = 0; y < side; ++y) {
    CheckerRow(y, row);
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return fclose(f) == 0;
}

// A PDF of the objects given (object i + 1 is bodies[i], object 1 the
// catalog), with its cross-reference table.
inline std::string PdfOfObjects(const std::vector<std::string>& bodies) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (const std::string& body : bodies) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t at : offsets) {
    char line[32];
    snprintf(line, sizeof line, "%010zu 00000 n \n", at);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A stream object's body.
inline std::string PdfStream(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// A PDF of one page of each size (width, height in points), each with a
// black square.
inline std::string PdfOfPages(const std::vector<std::pair<double, double>>& sizes) {
  const size_t n = sizes.size();
  std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>"};
  std::string kids;
  for (size_t i = 0; i < n; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  bodies.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  const std::string content = "0 g 5 5 20 20 re f";
  for (size_t i = 0; i < n; ++i) {
    char box[128];
    snprintf(box, sizeof box, "[0 0 %.2f %.2f]", sizes[i].first, sizes[i].second);
    bodies.push_back(std::string("<< /Type /Page /Parent 2 0 R /MediaBox ") + box + " /Contents " +
                     std::to_string(4 + 2 * i) + " 0 R >>");
    bodies.push_back(PdfStream("", content));
  }
  return PdfOfObjects(bodies);
}

// A PDF of one letter page whose content draws form 1 of levels forms: each
// form draws the next one draws times, the last a black square in the
// middle of the page. Two draws and 41 levels are 2^40 squares; one draw
// and 150 levels, forms nested 150 deep.
inline std::string PdfOfNestedForms(int levels, int draws) {
  std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                                     "/Resources << /XObject << /F 5 0 R >> >> /Contents 4 0 R >>",
                                     PdfStream("", "/F Do")};
  std::string twice;
  for (int i = 0; i < draws; ++i) twice += "/F Do ";
  for (int k = 0; k < levels; ++k) {
    const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 612 792]";
    if (k + 1 < levels)
      bodies.push_back(PdfStream(form + " /Resources << /XObject << /F " + std::to_string(6 + k) + " 0 R >> >>", twice));
    else
      bodies.push_back(PdfStream(form, "0 g 206 296 200 200 re f"));
  }
  return PdfOfObjects(bodies);
}

// A PDF of one page whose content stream inflates to bytes blanks (a
// multiple of 258), a Flate bomb: the blanks are a zlib stream of one block
// of fixed codes, a blank and then copies of 258 bytes at distance 1, 13 bits
// each, and that stream, alike all along, is deflated once more.
inline std::string PdfOfFlateBomb(uint64_t bytes) {
  std::string z = {char(0x78), char(0x01)};
  uint64_t bits = 0;
  int count = 0;
  auto put = [&](uint64_t value, int n) {  // value's n bits, lowest first
    bits |= value << count;
    count += n;
    while (count >= 8) {
      z += char(bits & 0xFF);
      bits >>= 8;
      count -= 8;
    }
  };
  // Fixed codes are sent from their highest bit.
  auto reversed = [](uint32_t value, int n) {
    uint32_t r = 0;
    for (int i = 0; i < n; ++i) r |= ((value >> i) & 1) << (n - 1 - i);
    return r;
  };
  put(1, 1);                         // the last block
  put(1, 2);                         // of fixed codes
  put(reversed(0x30 + ' ', 8), 8);   // the literal blank
  const uint64_t copy = reversed(0xC5, 8);  // length 258 (code 285), then distance 1 (code 0, 5 bits)
  const uint64_t copies = (bytes - 1) / 258;
  z.reserve(size_t(copies * 13 / 8 + 64));
  for (uint64_t i = 0; i < copies; ++i) put(copy, 13);
  put(0, 7);                         // end of block
  if (count > 0) put(0, 8 - count);
  // Adler-32 of the blanks.
  const uint64_t n = 1 + copies * 258;
  const uint64_t a = (1 + n % 65521 * ' ') % 65521;
  const uint64_t b = (n % 65521 + ' ' * ((n % 65521) * ((n + 1) % 65521) % 65521 * 32761 % 65521)) % 65521;
  for (int i = 3; i >= 0; --i) z += char(((b << 16 | a) >> (8 * i)) & 0xFF);
  uLongf packedSize = compressBound(uLong(z.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(z.data()),
                uLong(z.size()), 9) != Z_OK)
    return {};
  packed.resize(packedSize);
  return PdfOfObjects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
                       PdfStream("/Filter [/FlateDecode /FlateDecode]", packed)});
}

// A grey JPEG of width x height pixels of the checkerboard, written by
// libjpeg in progressive mode (libjpeg holds its coefficients whole while
// it writes: 2 bytes a pixel).
inline bool ProgressiveJpeg(const std::string& path, uint32_t width, uint32_t height) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, f);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 50, TRUE);
  jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(width);
  while (info.next_scanline < height) {
    CheckerRow(info.next_scanline, row);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return fclose(f) == 0;
}

// How the second directory of a little-endian TIFF is damaged.
enum Damage {
  kOffsetBeyondEnd,  // the first directory points beyond the file
  kEntryCountWild,   // the second directory claims 65535 entries
  kEntriesZeroed,    // the second directory's entries are zeros
};

inline uint32_t Get32(const std::vector<uint8_t>& d, size_t at) {
  return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}

inline void Put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Damages the bytes of a TIFF of at least two directories; false when they
// are no such TIFF.
inline bool DamageSecondDirectory(std::vector<uint8_t>& d, Damage how) {
  if (d.size() < 8 || d[0] != 'I') return false;
  const size_t first = Get32(d, 4);
  if (first + 2 > d.size()) return false;
  const size_t entries = size_t(d[first]) | size_t(d[first + 1]) << 8;
  const size_t link = first + 2 + 12 * entries;
  if (link + 4 > d.size()) return false;
  const size_t second = Get32(d, link);
  if (second == 0 || second + 2 > d.size()) return false;
  const size_t count = size_t(d[second]) | size_t(d[second + 1]) << 8;
  switch (how) {
    case kOffsetBeyondEnd:
      Put32(d, link, uint32_t(d.size() + 100000));
      break;
    case kEntryCountWild:
      d[second] = d[second + 1] = 0xFF;
      break;
    case kEntriesZeroed:
      if (second + 2 + 12 * count > d.size()) return false;
      std::fill(d.begin() + ptrdiff_t(second + 2), d.begin() + ptrdiff_t(second + 2 + 12 * count), uint8_t(0));
      break;
  }
  return true;
}

}  // namespace hostile
