// Ordinary photos and scanner JPEGs, made by the tools of the field
// (photos.py: PIL, jpegtran, cjpeg, ImageMagick): progressive photos as large
// as cameras and phones make them, CMYK and YCCK pictures of print
// workflows, and files with the quirks that real encoders write are drawn by
// docpost's renderer with the picture an outside reading gives, over the
// whole page; pictures whose data are really lost, or too large to decode,
// are refused with the reason. A one-strip JPEG TIFF whose stream carries a
// warning about whole data converts through every entry as the same TIFF
// without it does, while its strip really cut is named and refused.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "convert.h"
#include "faxdoc_testutil.h"
#include "photo_docs.h"

using namespace faxtest;
using namespace photos;

namespace {

// Runs photos.py with the arguments given; its output.
std::string Photos(const std::string& args, int* status = nullptr) {
  return faxtest::Run("/usr/bin/python3 '" KOVA_SOURCE_DIR "/tests/faxdoc/photos.py' " + args + " 2>&1", status);
}

// docpost's renderer drawing the file in onto the file out, both in the
// folder dir and named there (the lines that name them are not cut, wherever
// the folder lies): its exit status, its log in *log.
int Render(const std::string& dir, const std::string& in, const std::string& out, std::string* log) {
  int status = 0;
  std::filesystem::remove(dir + "/" + out);
  *log = faxtest::Run("cd '" + dir + "' && '" KOVA_BIN_DIR "/docpost-render' '" + out + "' '" + in + "' 2>&1", &status);
  return status;
}

// The rendered page against the outside reading of the picture (photos.py
// compare): the picture is where it belongs, its colours within a few
// levels in every block, the margin white. A grey fill or a part left out
// is some 40 levels or more off.
void ExpectPictureDrawn(const std::string& page, const std::string& picture) {
  int status = 0;
  const std::string said = Photos("compare '" + page + "' '" + picture + "'", &status);
  ASSERT_EQ(status, 0) << said;
  int worst = -1, outside = -1;
  double mean = -1;
  const size_t at = said.find("worst=");
  ASSERT_NE(at, std::string::npos) << said;
  ASSERT_EQ(sscanf(said.c_str() + at, "worst=%d mean=%lf outside=%d", &worst, &mean, &outside), 3) << said;
  EXPECT_LE(worst, 12) << said;
  EXPECT_LE(mean, 3.0) << said;
  EXPECT_LE(outside, 2) << said;
}

// A page of a print workflow as Photoshop stores it: the CMYK that
// ImageMagick separates the colour ramps into, written by libjpeg as YCCK
// with Adobe's marker, the inks inverted (no tool here writes YCCK).
void WriteYcckJpeg(const std::string& dir, const std::string& path, int w, int h) {
  ASSERT_EQ(Photos("ppm '" + dir + "/ramps.ppm' " + std::to_string(w) + " " + std::to_string(h)), "");
  int status = 0;
  faxtest::Run("/usr/bin/convert '" + dir + "/ramps.ppm' -colorspace CMYK -depth 8 'cmyk:" + dir + "/ramps.cmyk'", &status);
  ASSERT_EQ(status, 0);
  std::vector<uint8_t> inks = ReadAll(dir + "/ramps.cmyk");
  ASSERT_EQ(inks.size(), size_t(w) * size_t(h) * 4);
  for (uint8_t& v : inks) v = uint8_t(255 - v);
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, f);
  info.image_width = JDIMENSION(w);
  info.image_height = JDIMENSION(h);
  info.input_components = 4;
  info.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, JCS_YCCK);  // (with Adobe's marker)
  jpeg_set_quality(&info, 92, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row[1] = {inks.data() + size_t(info.next_scanline) * size_t(w) * 4};
    jpeg_write_scanlines(&info, row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  ASSERT_EQ(fclose(f), 0);
}

class PhotosTest : public ConverterTest {};

}  // namespace

// Photos as cameras, phones, scanners and print workflows save them are
// drawn whole: progressive ones up to 24 megapixels at 4:2:0 and 12 at
// 4:4:4 (refused beyond 32 MB of coefficients before), CMYK and YCCK
// (refused as a colour conversion libjpeg does not make), and baseline or
// progressive files with a quirk about whole data (the sequential-scan quirk
// and a missing end marker were refused).
TEST_F(PhotosTest, OrdinaryPhotosAreDrawnWithThePictureAnOutsideReadingGives) {
  struct Case {
    const char* name;
    const char* make;  // photos.py arguments after the file
    Quirk quirk;
  } cases[] = {
      {"camera 12 MP progressive 4:2:0", "photo {} 4032 3024 420 progressive", kNone},
      {"phone 24 MP progressive 4:2:0", "photo {} 6000 4000 420 progressive", kNone},
      {"12 MP progressive 4:4:4", "photo {} 4000 3000 444 progressive", kNone},
      {"A4 scan at 300 dpi progressive 4:4:4", "photo {} 2480 3508 444 progressive", kNone},
      {"print CMYK by ImageMagick", "cmyk {} 1240 1754", kNone},
      {"print YCCK", nullptr, kNone},
      {"baseline with the sequential-scan quirk", "photo {} 1600 1200 420", kSequentialSos},
      {"baseline without its end marker", "photo {} 1600 1200 420", kNoEoi},
      {"progressive without its end marker", "photo {} 1600 1200 420 progressive", kNoEoi},
      {"stray bytes before a marker", "photo {} 1600 1200 420", kExtraneousBytes},
      {"JFIF revision 2.01", "photo {} 1600 1200 420", kJfifRevision},
  };
  const std::string page = dir_ + "/page.tif";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string made = dir_ + "/made.jpg", picture = dir_ + "/picture.jpg";
    if (c.make) {
      std::string args = c.make;
      args.replace(args.find("{}"), 2, "'" + made + "'");
      ASSERT_EQ(Photos(args), "");
    } else {
      WriteYcckJpeg(dir_, made, 1240, 1754);
    }
    const std::vector<uint8_t> jpeg = WithQuirk(ReadAll(made), c.quirk);
    WriteAll(picture, jpeg.data(), jpeg.size());
    std::string log;
    EXPECT_EQ(Render(dir_, "picture.jpg", "page.tif", &log), 0) << log;
    if (!std::filesystem::exists(page)) continue;
    if (c.quirk != kNone) {
      EXPECT_NE(log.find("no data are lost, the picture is kept: "), std::string::npos) << log;
    }
    // The outside reading of the picture as it was made (ImageMagick warns of
    // the quirks as well).
    ExpectPictureDrawn(page, made);
  }
}

// Pictures whose data are really lost are refused with the reason, never
// drawn with libjpeg's grey in place of what is missing: data cut mid-scan
// (after a warning about whole data, which libjpeg alone would show), a
// progressive file ending before its last scans. A progressive picture whose
// coefficients take more than half of the renderer's memory is refused at
// once, with its size and the bound.
TEST_F(PhotosTest, PicturesWithDataLostOrTooLargeToDecodeAreRefusedWithTheReason) {
  ASSERT_EQ(Photos("photo '" + dir_ + "/base.jpg' 1600 1200 420"), "");
  ASSERT_EQ(Photos("photo '" + dir_ + "/prog.jpg' 1600 1200 420 progressive"), "");
  // A phone's progressive photo whose header claims 30000 x 30000 pixels at
  // 4:2:0: 2577 MB of coefficients.
  std::vector<uint8_t> huge = ReadAll(dir_ + "/prog.jpg");
  const size_t sof = Marker(huge, 0xC2);
  ASSERT_NE(sof, std::string::npos);
  for (size_t at : {sof + 5, sof + 7}) {
    huge[at] = uint8_t(30000 >> 8);
    huge[at + 1] = uint8_t(30000 & 0xFF);
  }
  WriteAll(dir_ + "/huge.jpg", huge.data(), huge.size());
  // The same photo arithmetic-coded: libjpeg fills in data that break off
  // there without a warning of its own.
  int status = 0;
  faxtest::Run("jpegtran -arithmetic -outfile '" + dir_ + "/arith.jpg' '" + dir_ + "/base.jpg' 2>&1", &status);
  ASSERT_EQ(status, 0);
  struct Case {
    const char* in;
    Quirk quirk;
    const char* said;
  } cases[] = {
      {"base.jpg", kCutAtHalf, "can't read page 1 of the picture <damaged.jpg>: Corrupt JPEG data: premature end of data segment"},
      {"arith.jpg", kCutAtHalf,
       "can't read page 1 of the picture <damaged.jpg>: the data end before the last row of the picture"},
      {"prog.jpg", kCutBeforeLastScans,
       "can't read page 1 of the picture <damaged.jpg>: the data end before the last scan of the picture"},
      {"huge.jpg", kNone,
       "the JPEG <damaged.jpg> is progressive and 30000 x 30000 pixels: decoding it takes 2577 MB, more than the 1024 MB "
       "allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string in = dir_ + "/damaged.jpg";
    const std::vector<uint8_t> jpeg = WithQuirk(ReadAll(dir_ + "/" + c.in), c.quirk);
    WriteAll(in, jpeg.data(), jpeg.size());
    std::string log;
    EXPECT_EQ(Render(dir_, "damaged.jpg", "page.tif", &log), 3) << log;
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/page.tif"));
  }
}

namespace {

// What each entry makes of a TIFF: the conversion's PDF, TIFF and SFF (and
// whether it says the document is complete), the send path's SFF, and
// docpost's page; the names of the files made, in dir.
std::vector<std::string> EveryEntry(const std::string& dir, const std::string& in, const std::string& tag,
                                    std::string* said) {
  const std::vector<uint8_t> bytes = ReadAll(in);
  const size_t mark = LogText().size();
  int pages = 0, complete = 0;
  const std::string name = tag + ".out", base = dir + "/" + name;
  const int made = FaxConvertDataEx(bytes.data(), int(bytes.size()), (base + ".pdf").c_str(),
                                    kFaxOutPdf | kFaxOutTif | kFaxOutSff, &pages, &complete);
  FaxSendDocument sff{};
  const int sent = FaxSendDocumentMake(&sff, in.c_str(), nullptr);
  if (sent) WriteAll(base + ".sent.sff", sff.data, sff.size);
  const int sentPages = sff.pages;
  FaxSendDocumentFree(&sff);
  std::string log;
  const int rendered = Render(dir, std::filesystem::path(in).filename().string(), name + ".page.tif", &log);
  *said = "converted " + std::to_string(made) + " " + std::to_string(pages) + " " + std::to_string(complete) +
          ", sent " + std::to_string(sent) + " " + std::to_string(sentPages) + ", rendered " +
          std::to_string(rendered) + "\n" + LogText().substr(mark) + log;
  return {base + ".pdf", base + ".tif", base + ".sff", base + ".sent.sff", base + ".page.tif"};
}

}  // namespace

// A one-strip JPEG TIFF whose stream has stray bytes before a marker, an
// unknown JFIF revision or no end marker converts through every entry (the
// conversion, the send path, docpost) to what the same TIFF without the
// quirk gives, which holds the picture an outside reading gives (all were
// refused). The same stream cut at half, its stray bytes the only warning
// libjpeg passes on, is named and refused by every entry.
TEST_F(PhotosTest, AJpegTiffWithAWarningAboutWholeDataConvertsThroughEveryEntry) {
  constexpr uint32_t kW = 1600, kH = 2200;
  ASSERT_EQ(Photos("ppm '" + dir_ + "/scan.ppm' " + std::to_string(kW) + " " + std::to_string(kH)), "");
  int status = 0;
  faxtest::Run("cjpeg -quality 85 -sample 2x2 -outfile '" + dir_ + "/scan.jpg' '" + dir_ + "/scan.ppm'", &status);
  ASSERT_EQ(status, 0);
  const std::vector<uint8_t> jpeg = ReadAll(dir_ + "/scan.jpg");
  WriteJpegStripTiff(dir_ + "/clean.tif", jpeg, kW, kH);
  std::string said;
  const std::vector<std::string> clean = EveryEntry(dir_, dir_ + "/clean.tif", "clean", &said);
  ASSERT_EQ(said.substr(0, said.find('\n')), "converted 7 1 1, sent 1 1, rendered 0") << said;
  ExpectPictureDrawn(clean.back(), dir_ + "/scan.jpg");

  for (Quirk quirk : {kExtraneousBytes, kJfifRevision, kNoEoi}) {
    SCOPED_TRACE(quirk);
    const std::string in = dir_ + "/quirk.tif";
    WriteJpegStripTiff(in, WithQuirk(jpeg, quirk), kW, kH);
    const std::vector<std::string> outs = EveryEntry(dir_, in, "quirk", &said);
    EXPECT_EQ(said.substr(0, said.find('\n')), "converted 7 1 1, sent 1 1, rendered 0") << said;
    EXPECT_NE(said.find("no data are lost, the picture is kept: "), std::string::npos) << said;
    // Every output as the clean TIFF's, read by outside tools: the PDF's
    // page drawn by poppler, the TIFFs compared by libtiff's tiffcmp, the
    // SFFs byte for byte.
    for (size_t i = 0; i < outs.size(); ++i) {
      SCOPED_TRACE(outs[i]);
      if (outs[i].ends_with(".pdf")) {
        const std::string a = faxtest::Run("pdftoppm -r 50 -gray '" + outs[i] + "' | md5sum", &status);
        EXPECT_EQ(a, faxtest::Run("pdftoppm -r 50 -gray '" + clean[i] + "' | md5sum", &status));
        EXPECT_NE(a.substr(0, 32), faxtest::Run("printf '' | md5sum", &status).substr(0, 32));
      } else if (outs[i].ends_with(".tif")) {
        EXPECT_EQ(faxtest::Run("tiffcmp '" + outs[i] + "' '" + clean[i] + "' 2>&1", &status), "");
        EXPECT_EQ(status, 0);
      } else {
        EXPECT_EQ(ReadAll(outs[i]), ReadAll(clean[i]));
      }
    }
  }

  const std::string in = dir_ + "/cut.tif";
  WriteJpegStripTiff(in, WithQuirk(jpeg, kCutAtHalf), kW, kH);
  EveryEntry(dir_, in, "cut", &said);
  EXPECT_EQ(said.substr(0, said.find('\n')), "converted 0 0 0, sent 0 0, rendered 3") << said;
  EXPECT_NE(said.find("page 1 can't be decoded whole: JPEG data of strip 1: Corrupt JPEG data: premature end of "
                      "data segment"),
            std::string::npos)
      << said;
}
