// Pages shown otherwise than stored, flipped or stored on their side (TIFF's
// orientations 2 to 8), come out as outside readers show them, whole:
// through every reader of the library (page by page, below and above the
// page budget, and the whole-file reader behind previews and PDFs) and
// through every entry that takes a document from outside (the conversion,
// the send path, fax to mail's copy with the headline, docpost's renderer).
// The reference is libtiff's own reading of the page (TIFFReadRGBAImage
// asked for rows from the top, each from the left), turned for a page on
// its side as the TIFF definition says (libtiff leaves that turn to its
// caller), checked against Pillow's reading of small pages.
// Photos are drawn upright by the EXIF orientation a phone writes.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "convert.h"
#include "exif.h"
#include "faxdoc_testutil.h"
#include "faxpage.h"
#include "headline.h"
#include "tiffpage.h"

using namespace faxtest;

namespace {

// A grey picture, rows from the top.
struct Grey {
  int w = 0, h = 0;
  std::vector<uint8_t> v;
  uint8_t At(int x, int y) const { return v[size_t(y) * size_t(w) + size_t(x)]; }
};

// The drawing of the stored page: 6 x 8 cells, each of its own grey (90 to
// 250, none alike, no two neighbours close), so that any flip or turn, a
// part cut off or a part gone black shows over whole cells.
uint8_t CellGrey(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  const uint32_t cell = (y * 8 / h) * 6 + x * 6 / w;  // 0 .. 47
  return uint8_t(90 + (cell * 29) % 48 * 160 / 47);
}

// Writes the drawing stored w x h with the orientation tag given: 8-bit grey
// in one Deflate strip (as scanners write), or RGB in LZW strips of 64 rows,
// each cell tinted a little.
bool WritePage(const std::string& path, uint32_t w, uint32_t h, int orientation, bool rgb) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, rgb ? 3 : 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, rgb ? COMPRESSION_LZW : COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rgb ? 64u : h);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(orientation));
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0f);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 200.0f);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  std::vector<uint8_t> row(size_t(w) * (rgb ? 3 : 1));
  bool ok = true;
  for (uint32_t y = 0; ok && y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t g = CellGrey(x, y, w, h);
      if (rgb) {
        row[size_t(x) * 3] = uint8_t(g + 5);
        row[size_t(x) * 3 + 1] = g;
        row[size_t(x) * 3 + 2] = uint8_t(g - 5);
      } else {
        row[x] = g;
      }
    }
    ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
  }
  TIFFClose(tif);
  return ok;
}

int RgbaGrey(uint32_t p) { return int((TIFFGetR(p) + TIFFGetG(p) + TIFFGetB(p)) / 3); }

// The first page of a TIFF as libtiff's RGBA interface gives it, rows from
// the top, each from the left, in grey ((r + g + b) / 3); turned: as the
// TIFF definition shows a page stored on its side. libtiff flips such a
// page as it flips orientations 1 to 4 (5 as 1, 6 as 2, 7 as 3, 8 as 4) and
// leaves the turn to its caller: across the main diagonal for 5 and 7, the
// other one for 6 and 8.
Grey LibtiffReading(const std::string& path, bool turned = true) {
  Grey out;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return out;
  uint32_t w = 0, h = 0;
  uint16_t orientation = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  std::vector<uint32_t> raster(size_t(w) * h);
  const bool read = TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0) == 1;
  TIFFClose(tif);
  if (!read) return out;
  if (!turned || orientation < 5 || orientation > 8) {
    out = Grey{int(w), int(h), std::vector<uint8_t>(raster.size())};
    for (size_t i = 0; i < raster.size(); ++i) out.v[i] = uint8_t(RgbaGrey(raster[i]));
    return out;
  }
  out = Grey{int(h), int(w), std::vector<uint8_t>(raster.size())};
  const bool main = orientation == 5 || orientation == 7;
  for (uint32_t r = 0; r < w; ++r)
    for (uint32_t c = 0; c < h; ++c) {
      const uint32_t from = main ? c * w + r : (h - 1 - c) * w + (w - 1 - r);
      out.v[size_t(r) * h + c] = uint8_t(RgbaGrey(raster[from]));
    }
  return out;
}

// A page of ours in grey ((r + g + b) / 3), rows from the top.
Grey GreyOf(const Bmp* page) {
  Grey out{page->width, page->height, std::vector<uint8_t>(size_t(page->width) * size_t(page->height))};
  for (int y = 0; y < page->height; ++y) {
    const uint32_t* row = BmpGetRow(page, y);
    for (int x = 0; x < page->width; ++x)
      out.v[size_t(y) * size_t(page->width) + size_t(x)] = uint8_t(PixelGray(row[x]));
  }
  return out;
}

// A PGM (P5) as Pillow writes it (no comment).
Grey ReadPgm(const std::string& path) {
  std::vector<uint8_t> data = ReadAll(path);
  int w = 0, h = 0, max = 0, used = 0;
  const std::string head(data.begin(), data.begin() + std::min<size_t>(data.size(), 64));
  if (sscanf(head.c_str(), "P5 %d %d %d%n", &w, &h, &max, &used) != 3 || w <= 0 || h <= 0) return {};
  const size_t at = size_t(used) + 1;
  if (data.size() < at + size_t(w) * size_t(h)) return {};
  return Grey{w, h, std::vector<uint8_t>(data.begin() + long(at), data.begin() + long(at + size_t(w) * size_t(h)))};
}

// The first page of an SFF as sfftobmp draws it, in grey, rows to height:
// sfftobmp leaves out the white rows at a page's end that the SFF does not
// code.
Grey SffReading(const std::string& sff, int height) {
  const std::string dir = std::filesystem::path(sff).parent_path().string();
  int status = 0, w = 0, h = 0;
  std::vector<uint8_t> bits;
  faxtest::Run("rm -f '" + dir + "'/sff*.pbm; sfftobmp -q -p '" + sff + "' -o '" + dir + "/sff.pbm' 2>&1", &status);
  if (!ReadPbm(dir + "/sff_001.pbm", &w, &h, &bits) && !ReadPbm(dir + "/sff.pbm", &w, &h, &bits)) return {};
  Grey page{w, std::max(h, height), std::vector<uint8_t>(size_t(w) * size_t(std::max(h, height)), 255)};
  for (size_t i = 0; i < bits.size(); ++i) page.v[i] = bits[i] ? 0 : 255;
  return page;
}

// Where a page shown w x h lands on a fax page W x H, as every entry fits
// it: centred, shrunk to the smaller of W / w and H / h when it is larger.
struct Fit {
  double scale = 1;
  int left = 0, top = 0, width = 0, height = 0;
};
Fit FitOnto(int w, int h, int W, int H) {
  Fit f;
  f.width = w;
  f.height = h;
  if (w > W || h > H) {
    f.scale = std::min(double(W) / w, double(H) / h);
    f.width = std::max(1, int(w * f.scale));
    f.height = std::max(1, int(h * f.scale));
  }
  f.left = (W - f.width) / 2;
  f.top = (H - f.height) / 2;
  return f;
}

// How an entry reads a page before it fits it: at its size (1 / 1), or
// shrunk to num / den of it (the page budget's whole factor, libjpeg's
// eighths), each side rounded up.
struct Read {
  int num = 1, den = 1;
};

// Compares a page an entry wrote (W x H) with the reference read as the
// entry reads it and fitted onto the page, over the whole page in blocks of
// 16 x 16 pixels (below row skipTop): each block's mean grey is within
// tolerance of the reference's, widened by how much the reference varies
// within 4 pixels of the block, so that resampling at a cell's edge passes,
// while a cell out of place or gone black does not. Empty when they agree,
// else how many blocks differ and where the first lies.
std::string CompareFitted(const Grey& got, const Grey& ref, int W, int H, int tolerance, Read read = {},
                          int skipTop = 0) {
  if (got.w != W || got.h != H)
    return "page of " + std::to_string(got.w) + " x " + std::to_string(got.h) + ", not " + std::to_string(W) + " x " +
           std::to_string(H);
  const int readW = (ref.w * read.num + read.den - 1) / read.den, readH = (ref.h * read.num + read.den - 1) / read.den;
  const Fit f = FitOnto(readW, readH, W, H);
  const double toRef = double(read.den) / read.num / f.scale;
  auto expected = [&](int X, int Y) -> int {
    if (X < f.left || Y < f.top || X >= f.left + f.width || Y >= f.top + f.height) return 255;
    const int x = std::min(ref.w - 1, int((X - f.left + 0.5) * toRef));
    const int y = std::min(ref.h - 1, int((Y - f.top + 0.5) * toRef));
    return ref.At(x, y);
  };
  constexpr int kBlock = 16, kMargin = 4;
  int bad = 0, worst = 0;
  std::string first;
  for (int by = skipTop; by + kBlock <= H; by += kBlock)
    for (int bx = 0; bx + kBlock <= W; bx += kBlock) {
      long sumGot = 0, sumRef = 0;
      for (int y = by; y < by + kBlock; ++y)
        for (int x = bx; x < bx + kBlock; ++x) {
          sumGot += got.At(x, y);
          sumRef += expected(x, y);
        }
      int lo = 255, hi = 0;
      for (int y = std::max(0, by - kMargin); y < std::min(H, by + kBlock + kMargin); ++y)
        for (int x = std::max(0, bx - kMargin); x < std::min(W, bx + kBlock + kMargin); ++x) {
          const int e = expected(x, y);
          lo = std::min(lo, e);
          hi = std::max(hi, e);
        }
      const int diff = int(std::abs(sumGot - sumRef) / (kBlock * kBlock));
      if (diff > tolerance + (hi - lo)) {
        worst = std::max(worst, diff);
        if (bad++ == 0)
          first = "block at (" + std::to_string(bx) + ", " + std::to_string(by) +
                  "): " + std::to_string(sumGot / (kBlock * kBlock)) + " where " +
                  std::to_string(sumRef / (kBlock * kBlock)) + " is shown";
      }
    }
  if (bad == 0) return "";
  return std::to_string(bad) + " blocks differ (by up to " + std::to_string(worst) + "), the first " + first;
}

// The same for a page read at its own size, shrunk by k (each pixel the
// average of a k x k block of the reference): within 2 of it everywhere.
std::string CompareShrunk(const Grey& got, const Grey& ref, int k) {
  const int w = (ref.w + k - 1) / k, h = (ref.h + k - 1) / k;
  if (got.w != w || got.h != h)
    return "page of " + std::to_string(got.w) + " x " + std::to_string(got.h) + ", not " + std::to_string(w) + " x " +
           std::to_string(h);
  int bad = 0;
  std::string first;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int sum = 0, n = 0;
      for (int dy = 0; dy < k && y * k + dy < ref.h; ++dy)
        for (int dx = 0; dx < k && x * k + dx < ref.w; ++dx, ++n) sum += ref.At(x * k + dx, y * k + dy);
      if (std::abs(got.At(x, y) - sum / n) > 2 && bad++ == 0)
        first = "(" + std::to_string(x) + ", " + std::to_string(y) + "): " + std::to_string(got.At(x, y)) + " where " +
                std::to_string(sum / n) + " is shown";
    }
  return bad ? std::to_string(bad) + " pixels differ, the first " + first : "";
}

// The same pixels (each within 2 grey levels).
std::string CompareExactly(const Grey& a, const Grey& b) { return CompareShrunk(a, b, 1); }

class OrientationTest : public ConverterTest, public ::testing::WithParamInterface<int> {};
class SmallOrientationTest : public ConverterTest {};

// The stored sizes: a page stored wider than high and one stored higher
// than wide (on its side: the other way round as shown), each below the
// page budget (a landscape A4 page at 200 dpi, as a scanner stores a page
// fed sideways) and above it (read shrunk by 2).
struct Size {
  uint32_t w, h;
  bool rgb;
};
constexpr Size kSizes[] = {{2339, 1654, false}, {1654, 2339, true}, {3100, 2920, true}, {2920, 3100, false}};

}  // namespace

// Each orientation, each size: the page comes out whole as libtiff shows it
// through the page-by-page reader (exactly below the budget, averaged by 2
// above it), the whole-file reader (exactly), the conversion's TIFF, fax to
// mail's copy of it with the headline, the send path's SFF (sfftobmp) and
// docpost's renderer, each fitted to its page.
TEST_P(OrientationTest, APageComesOutAsLibtiffShowsItThroughEveryEntry) {
  const int orientation = GetParam();
  for (const Size& size : kSizes) {
    const std::string what =
        std::to_string(size.w) + " x " + std::to_string(size.h) + " orientation " + std::to_string(orientation);
    SCOPED_TRACE(what);
    const std::string in = dir_ + "/page.tif";
    ASSERT_TRUE(WritePage(in, size.w, size.h, orientation, size.rgb));
    const Grey ref = LibtiffReading(in);
    ASSERT_GT(ref.w, 0);
    const bool above = int64_t(size.w) * size.h > kFaxMaxPagePixels;
    const Read read = above ? Read{1, 2} : Read{};

    // The page-by-page reader, as every entry reads.
    {
      TIFFPageReader* reader = TIFFReaderOpen(in.c_str());
      ASSERT_NE(reader, nullptr);
      ASSERT_EQ(TIFFReaderPageCount(reader, kFaxMaxPages), 1);
      Bmp page{};
      ASSERT_EQ(TIFFReaderNext(reader, &page, kFaxMaxPagePixels), 1);
      TIFFReaderClose(reader);
      EXPECT_EQ(CompareShrunk(GreyOf(&page), ref, above ? 2 : 1), "") << "page-by-page reader";
      BmpDestroy(&page);
    }
    // The whole-file reader, behind previews and TIFFFileToPDF.
    {
      Bmp* pages = nullptr;
      ASSERT_EQ(TIFFRead(&pages, in.c_str()), 1);
      EXPECT_EQ(CompareExactly(GreyOf(&pages[0]), ref), "") << "whole-file reader";
      BmpFreePages(pages, 1);
    }
    // The conversion, and fax to mail's copy of its TIFF with the headline
    // (the headline's rows left out).
    const std::vector<uint8_t> data = ReadAll(in);
    int pages = 0, complete = 0;
    ASSERT_EQ(
        FaxConvertDataEx(data.data(), int(data.size()), (dir_ + "/conv.pdf").c_str(), kFaxOutTif, &pages, &complete),
        kFaxOutTif);
    EXPECT_EQ(complete, 1);
    EXPECT_EQ(CompareFitted(LibtiffReading(dir_ + "/conv.tif"), ref, kFaxWidth, kFaxHeight, 12, read), "")
        << "conversion";
    ASSERT_EQ(CopyTIFFWithHeadline((dir_ + "/mail.tif").c_str(), (dir_ + "/conv.tif").c_str(), "Absender", "Station"),
              1);
    EXPECT_EQ(CompareFitted(LibtiffReading(dir_ + "/mail.tif"), ref, kFaxWidth, kFaxHeight, 12, read, 64), "")
        << "fax to mail";
    // The send path: the SFF that goes out, dithered.
    FaxSendDocument sent{};
    ASSERT_EQ(FaxSendDocumentMake(&sent, in.c_str(), nullptr), 1);
    WriteAll(dir_ + "/sent.sff", sent.data, sent.size);
    FaxSendDocumentFree(&sent);
    EXPECT_EQ(CompareFitted(SffReading(dir_ + "/sent.sff", kFaxHeight), ref, kFaxWidth, kFaxHeight, 32, read), "")
        << "send path";
    // docpost's renderer.
    int status = -1;
    const std::string said =
        faxtest::Run("'" KOVA_BIN_DIR "/docpost-render' '" + dir_ + "/rendered.tif' '" + in + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << said;
    EXPECT_EQ(CompareFitted(LibtiffReading(dir_ + "/rendered.tif"), ref, 1728, 2292, 12, read), "") << "docpost";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOrientation, OrientationTest, ::testing::Range(1, 9));

// The reference itself, and the readers on small pages of every
// orientation, against an outside reader that turns pages by the tag:
// Pillow, which shows a TIFF page as its Orientation says when it loads it.
// The whole-file reader and the preview (a PNG, read by Pillow) give
// exactly the same pixels.
TEST_F(SmallOrientationTest, SmallPagesOfEveryOrientationComeOutAsPillowShowsThem) {
  for (int orientation = 1; orientation <= 8; ++orientation)
    for (const Size size : {Size{90, 60, false}, Size{60, 90, false}}) {
      SCOPED_TRACE(std::to_string(size.w) + " x " + std::to_string(size.h) + " orientation " +
                   std::to_string(orientation));
      const std::string in = dir_ + "/small.tif", png = dir_ + "/small.png";
      ASSERT_TRUE(WritePage(in, size.w, size.h, orientation, size.rgb));
      const std::string script = dir_ + "/pillow.py";
      const std::string text =
          "import sys\n"
          "from PIL import Image\n"
          "for p, o in ((sys.argv[1], sys.argv[2]), (sys.argv[3], sys.argv[4])):\n"
          "    Image.open(p).convert('L').save(o)\n";
      WriteAll(script, text.data(), text.size());
      int status = -1;
      ASSERT_EQ(TIFFFileToPNG(in.c_str(), png.c_str(), 1000, 1000), 1);
      const std::string said = faxtest::Run("/usr/bin/python3 '" + script + "' '" + in + "' '" + dir_ +
                                                "/pillow.pgm' '" + png + "' '" + dir_ + "/preview.pgm' 2>&1",
                                            &status);
      ASSERT_EQ(status, 0) << said;
      const Grey pillow = ReadPgm(dir_ + "/pillow.pgm");
      ASSERT_GT(pillow.w, 0);
      EXPECT_EQ(CompareExactly(LibtiffReading(in), pillow), "") << "libtiff's reading, turned";
      Bmp* pages = nullptr;
      ASSERT_EQ(TIFFRead(&pages, in.c_str()), 1);
      EXPECT_EQ(CompareExactly(GreyOf(&pages[0]), pillow), "") << "whole-file reader";
      BmpFreePages(pages, 1);
      EXPECT_EQ(CompareExactly(ReadPgm(dir_ + "/preview.pgm"), pillow), "") << "preview";
    }
}

// A photo as a phone writes it: the picture stored as the camera's sensor
// lies, with the EXIF orientation that says how to turn it. docpost's
// renderer draws it upright, as Pillow's exif_transpose shows it: every
// orientation on a photo within the page, and a 12-megapixel photo (above
// the page budget, which libjpeg draws at 6/8 of its size) taken with the
// phone upright and upside down.
TEST_F(SmallOrientationTest, APhotoIsDrawnUprightByItsExifOrientation) {
  struct Case {
    int w, h, orientation;
    Read read;              // libjpeg draws the large photo at 6/8 of its size, within the budget
    const char* byteOrder;  // of the EXIF block: phones write either
  };
  std::vector<Case> cases;
  for (int o = 1; o <= 8; ++o) cases.push_back({640, 480, o, {}, "<"});
  cases.push_back({4032, 3024, 6, {6, 8}, ">"});
  cases.push_back({4032, 3024, 3, {6, 8}, ">"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + " orientation " + std::to_string(c.orientation));
    const std::string photo = dir_ + "/photo.jpg", upright = dir_ + "/upright.pgm";
    // The cells of the page drawing, in grey, saved by Pillow as a camera
    // saves: 4:2:0, the EXIF block with the maker's tags and the orientation.
    const std::string script = dir_ + "/photo.py";
    const std::string text =
        "import sys\n"
        "from PIL import Image, ImageOps\n"
        "w, h, o = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])\n"
        "im = Image.new('RGB', (w, h))\n"
        "for cy in range(8):\n"
        "    for cx in range(6):\n"
        "        g = 90 + (cy * 6 + cx) * 29 % 48 * 160 // 47\n"
        "        im.paste((g, g, g), (cx * w // 6, cy * h // 8, (cx + 1) * w // 6, (cy + 1) * h // 8))\n"
        "exif = Image.Exif()\n"
        "exif.endian = sys.argv[6]\n"
        "exif[0x010F] = 'Phonemaker'\n"
        "exif[0x0110] = 'Phone 12'\n"
        "exif[0x0132] = '2026:12:14 10:00:00'\n"
        "exif[0x0112] = o\n"
        "im.save(sys.argv[4], quality=92, subsampling=2, exif=exif.tobytes())\n"
        "ImageOps.exif_transpose(Image.open(sys.argv[4])).convert('L').save(sys.argv[5])\n";
    WriteAll(script, text.data(), text.size());
    int status = -1;
    std::string said = faxtest::Run("/usr/bin/python3 '" + script + "' " + std::to_string(c.w) + " " +
                                        std::to_string(c.h) + " " + std::to_string(c.orientation) + " '" + photo +
                                        "' '" + upright + "' '" + c.byteOrder + "' 2>&1",
                                    &status);
    ASSERT_EQ(status, 0) << said;
    const Grey ref = ReadPgm(upright);
    ASSERT_GT(ref.w, 0);
    said = faxtest::Run("'" KOVA_BIN_DIR "/docpost-render' '" + dir_ + "/rendered.tif' '" + photo + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << said;
    EXPECT_EQ(CompareFitted(LibtiffReading(dir_ + "/rendered.tif"), ref, 1728, 2292, 12, c.read), "");
  }
}

// The EXIF reader reads the orientation of either byte order wherever the
// first directory lies, and takes anything it cannot trust (a block cut
// short, a directory or entry beyond its end, a tag of the wrong type or an
// unknown value) as no orientation: 1, reading nothing beyond the block.
TEST(ExifOrientationTest, ReadsTheTagOfEitherByteOrderAndTrustsNothingBeyondTheBlock) {
  // "Exif\0\0", a TIFF header, a directory at offset (gap bytes after the
  // header) of the entries given: tag, type, count, value.
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  auto block = [](bool little, const std::vector<Entry>& entries, uint32_t gap = 0) {
    std::vector<uint8_t> b = {'E', 'x', 'i', 'f', 0, 0};
    auto u16 = [&](uint32_t v) {
      if (little)
        b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
      else
        b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
    };
    auto u32 = [&](uint32_t v) {
      if (little) {
        u16(v & 0xFFFF);
        u16(v >> 16);
      } else {
        u16(v >> 16);
        u16(v & 0xFFFF);
      }
    };
    b.insert(b.end(), little ? std::initializer_list<uint8_t>{'I', 'I'} : std::initializer_list<uint8_t>{'M', 'M'});
    u16(42);
    u32(8 + gap);
    b.insert(b.end(), gap, 0);
    u16(uint32_t(entries.size()));
    for (const Entry& e : entries) {
      u16(e.tag);
      u16(e.type);
      u32(e.count);
      // a SHORT sits in the first two bytes of the value field
      if (e.type == 3) {
        u16(e.value);
        u16(0);
      } else
        u32(e.value);
    }
    u32(0);  // no further directory
    return b;
  };
  const Entry make{0x010F, 2, 4, 0}, orientation6{0x0112, 3, 1, 6};
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    int want;
  };
  std::vector<Case> cases = {
      {"little-endian, after another tag", block(true, {make, orientation6}), 6},
      {"big-endian", block(false, {{0x0112, 3, 1, 8}}), 8},
      {"directory further on", block(true, {orientation6}, 100), 6},
      {"every value", block(false, {{0x0112, 3, 1, 3}}), 3},
      {"no orientation", block(true, {make}), 1},
      {"value 9", block(true, {{0x0112, 3, 1, 9}}), 1},
      {"value 0", block(true, {{0x0112, 3, 1, 0}}), 1},
      {"LONG instead of SHORT", block(true, {{0x0112, 4, 1, 6}}), 1},
      {"two values", block(true, {{0x0112, 3, 2, 6}}), 1},
      {"XMP, not EXIF", {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e'}, 1},
      {"no byte order", {'E', 'x', 'i', 'f', 0, 0, 'X', 'X', 0, 42, 0, 0, 0, 8, 0, 0}, 1},
      {"header only", {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0}, 1},
  };
  // The directory beyond the block, its count beyond it, an entry cut.
  std::vector<uint8_t> far = block(true, {orientation6});
  far[10] = 0xF0;  // the first directory at 0xF00000F0
  far[13] = 0xF0;
  cases.push_back({"directory beyond the end", far, 1});
  std::vector<uint8_t> many = block(true, {orientation6});
  many[14] = 0xFF;  // 65535 entries claimed
  many[15] = 0xFF;
  many[16] = 0x01;  // the first entry's tag now other than the orientation
  cases.push_back({"more entries claimed than held", many, 1});
  std::vector<uint8_t> cut = block(true, {make, orientation6});
  cut.resize(cut.size() - 4 - 4);  // the orientation's value gone
  cases.push_back({"entry cut", cut, 1});
  for (const Case& c : cases) {
    // A copy of exactly the block's size, so that the sanitizer build finds
    // any read beyond it.
    std::vector<uint8_t> exact(c.data);
    EXPECT_EQ(ExifOrientation(exact.data(), exact.size()), c.want) << c.what;
  }
  EXPECT_EQ(ExifOrientation(nullptr, 20), 1);
}
