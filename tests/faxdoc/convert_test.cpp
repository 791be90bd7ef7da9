// Document conversion: the kinds, the data slots, every output flag checked
// with the outside tools, PDF input through the converter library (also a
// damaged one), and the temporary files left behind (none).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "convert.h"
#include "faxdoc_testutil.h"
#include "pdf.h"
#include "sff.h"
#include "tiffpage.h"
#include "logged.h"

using namespace faxtest;

namespace {

// A document of count fax pages (each with a pattern) written by our TIFF
// writer, as bytes.
std::vector<uint8_t> TiffBytes(const std::string& dir, int count, int width = 1728, int height = 2338) {
  // Each record starts value-initialised (all fields zero) before BmpInit, so BmpDestroy can later
  // run on every element in the vector.
  std::vector<Bmp> pages(static_cast<size_t>(count), Bmp{});
  for (int i = 0; i < count; ++i) {
    BmpInit(&pages[size_t(i)], width, height, kBmpWhite);
    // The seed i + 1 gives every page its own pattern argument, so pages 1, 2, ... are not copies
    // of one another.
    FillPattern(&pages[size_t(i)], uint32_t(i + 1));
  }
  std::string path = dir + "/source.tif";
  // The pages are written to a scratch file, destroyed, then read back as bytes, and the file is
  // removed, so only the returned vector remains.
  EXPECT_EQ(TIFFWrite(path.c_str(), pages.data(), count), 1);
  for (Bmp& p : pages) BmpDestroy(&p);
  std::vector<uint8_t> bytes = ReadAll(path);
  std::filesystem::remove(path);
  return bytes;
}

// Encodes count white pages of 1728 x 1000 as SFF through faxtest::SffOf; the seeds start at 10,
// so they differ from the ones TiffBytes uses.
std::vector<uint8_t> SffBytes(int count) {
  std::vector<Bmp> pages(static_cast<size_t>(count), Bmp{});
  for (int i = 0; i < count; ++i) {
    BmpInit(&pages[size_t(i)], 1728, 1000, kBmpWhite);
    FillPattern(&pages[size_t(i)], uint32_t(10 + i));
  }
  return faxtest::SffOf(pages);
}

// A two-page PDF made by Ghostscript (an outside writer).
std::vector<uint8_t> PdfBytes(const std::string& dir) {
  // Two showpage calls in the PostScript give a two-page PDF; both scratch files are deleted once
  // the PDF bytes are read.
  std::string ps = dir + "/source.ps", pdf = dir + "/source.pdf";
  std::string text =
      "%!PS\n/Helvetica findfont 40 scalefont setfont 72 700 moveto (Seite eins) show showpage\n"
      "/Helvetica findfont 40 scalefont setfont 72 700 moveto (Seite zwei) show showpage\n";
  WriteAll(ps, text.data(), text.size());
  int status = 0;
  // The paths are wrapped in single quotes for the shell; a non-zero status means Ghostscript
  // failed and the returned bytes may be empty.
  faxtest::Run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" + pdf + "' '" + ps + "'", &status);
  EXPECT_EQ(status, 0);
  std::vector<uint8_t> bytes = ReadAll(pdf);
  std::filesystem::remove(ps);
  std::filesystem::remove(pdf);
  return bytes;
}

// The converter's folders (kovafax...) and temporary files (kova<hex>...)
// left in the temp folder.
int TempLeftovers() {
  // TMPDIR counts only when it is set and non-empty; otherwise /tmp is scanned.
  const char* tmp = getenv("TMPDIR");
  std::filesystem::path dir = tmp && *tmp ? tmp : "/tmp";
  int n = 0;
  std::error_code ec;
  // The error_code overload turns an unreadable folder into an empty scan, so the count is 0
  // instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
  {
    std::string name = e.path().filename().string();
    // rfind(prefix, 0) == 0 is a prefix test; for example "kova3e91" counts because a hex digit
    // follows "kova", while "kovax" does not.
    if (name.rfind("kovafax", 0) == 0 || (name.rfind("kova", 0) == 0 && name.size() > 4 && isxdigit(name[4]))) ++n;
  }
  return n;
}

using ConvertTest = faxtest::ConverterTest;

}  // namespace

// Kind 2 is TIFF in either byte order, kind 1 is SFF, and everything else is 0, including "%PDF".
// This covers a magic that mixes the byte orders ("MM*\0"), a lower-case "sfff", three bytes only
// and empty input.
TEST(FaxDataKind, DecidesByTheFirstFourBytes) {
  struct Case {
    const char* bytes;
    int len, kind;
  } cases[] = {
      {"II*\0", 4, 2}, {"MM\0*", 4, 2}, {"Sfff", 4, 1}, {"%PDF", 4, 0},
      {"II*", 3, 0},   {"MM*\0", 4, 0}, {"sfff", 4, 0}, {"", 0, 0},
  };
  // The bytes are streamed as a C string, so the message stops at the first zero byte.
  for (const Case& c : cases) EXPECT_EQ(FaxDataKind(c.bytes, c.len), c.kind) << c.bytes;
  EXPECT_EQ(FaxDataKind(nullptr, 4), 0);
}

// Slots come out in increasing order from 0; one more open than there are slots returns -1 and
// logs the resource error.
TEST(FaxSlots, The257thSlotIsRefusedAndTheLowestFreeOneReused) {
  FaxLibInit();
  for (int i = 0; i < kFaxSlotCount; ++i) ASSERT_EQ(FaxDataOpen(), i);
  EXPECT_EQ(FaxDataOpen(), -1);
  EXPECT_NE(LogText().find("fax error: no resources available"), std::string::npos);
  // Slot 200 is freed before 17, yet the next open returns 17: the lowest free index wins, not the
  // one freed last.
  FaxDataClose(200);
  FaxDataClose(17);
  EXPECT_EQ(FaxDataOpen(), 17);
  EXPECT_EQ(FaxDataOpen(), 200);
  for (int i = 0; i < kFaxSlotCount; ++i) FaxDataClose(i);
  // Negative and out-of-range closes are ignored; with every slot closed, numbering starts again
  // at 0.
  FaxDataClose(-1);  // ignored
  FaxDataClose(256);
  EXPECT_EQ(FaxDataOpen(), 0);
  FaxDataClose(0);
}

// Appended bytes are discarded until the SFF magic appears, and whatever follows is kept as
// received.
TEST(FaxSlots, CollectedBytesBeginWithTheSffMagic) {
  FaxLibInit();
  std::string dir = ScratchDir();
  std::vector<uint8_t> sff = SffBytes(2);
  int slot = FaxDataOpen();
  ASSERT_GE(slot, 0);
  int pages = 77;
  // The append still reports 1 although nothing is kept; the conversion then returns 0 and leaves
  // pages at its earlier 77.
  EXPECT_EQ(FaxDataAppend(slot, "no magic here", 13), 1);  // dropped
  EXPECT_EQ(FaxConvert(slot, (dir + "/a.tif").c_str(), 15, &pages), 0);
  EXPECT_EQ(pages, 77);  // untouched: nothing collected
  std::vector<uint8_t> chunk = {'x', 'y', 'z'};
  // Three junk bytes followed by the first 100 SFF bytes: the junk is cut off, so the collected
  // data starts exactly at the magic.
  chunk.insert(chunk.end(), sff.begin(), sff.begin() + 100);
  EXPECT_EQ(FaxDataAppend(slot, chunk.data(), int(chunk.size())), 1);  // junk cut off
  // The rest arrives in small pieces.
  for (size_t at = 100; at < sff.size(); at += 333)
    ASSERT_EQ(FaxDataAppend(slot, sff.data() + at, int(std::min<size_t>(333, sff.size() - at))), 1);
  // A negative length and null data are both refused with 0 and add nothing to the slot.
  EXPECT_EQ(FaxDataAppend(slot, sff.data(), -1), 0);
  EXPECT_EQ(FaxDataAppend(slot, nullptr, 5), 0);
  // Only kFaxOutSff is asked for, so only fax.sff is written (the .tif extension is replaced) and
  // the return is that flag.
  EXPECT_EQ(FaxConvert(slot, (dir + "/fax.tif").c_str(), kFaxOutSff, &pages), kFaxOutSff);
  EXPECT_EQ(pages, 2);
  // Byte-for-byte equal to the source: the SFF is stored as collected, not re-encoded.
  EXPECT_TRUE(ReadAll(dir + "/fax.sff") == sff);  // the received bytes themselves
  // None of these is an open slot here, so convert, append and print all fail with 0.
  for (int bad : {-1, 256, 255}) {
    EXPECT_EQ(FaxConvert(bad, (dir + "/b.tif").c_str(), 15, &pages), 0) << bad;
    EXPECT_EQ(FaxDataAppend(bad, "Sfff", 4), 0) << bad;
    EXPECT_EQ(FaxPrint(bad, "printer", "Fax"), 0) << bad;
  }
  FaxDataClose(slot);
  // Once closed, the slot is refused like any unknown one.
  EXPECT_EQ(FaxConvert(slot, (dir + "/c.tif").c_str(), 15, &pages), 0);
}

// The source pages are 1728 x 2200, so the outputs show that the page was fitted to 1728 x 2338.
// The ".xyz" extension is replaced by each format's own.
TEST_F(ConvertTest, EachFlagWritesItsFileThatTheToolsRead) {
  std::vector<uint8_t> tiff = TiffBytes(dir_, 2, 1728, 2200);
  struct Case {
    int flags;
    const char* ext;
  } cases[] = {{0, nullptr}, {kFaxOutSff, "sff"}, {kFaxOutPdf, "pdf"}, {kFaxOutTif, "tif"}, {kFaxOutPng, "png"}};
  for (const Case& c : cases) {
    std::string base = dir_ + "/out" + std::to_string(c.flags);
    int pages = -1;
    // The return value echoes the flags written; pages is counted even with flags 0, when no file
    // is written.
    EXPECT_EQ(FaxConvertData(tiff.data(), int(tiff.size()), (base + ".xyz").c_str(), c.flags, &pages), c.flags);
    EXPECT_EQ(pages, 2);
    int written = 0;
    // A single flag must produce exactly its one file, and flags 0 must produce none.
    for (const char* ext : {"sff", "pdf", "tif", "png"}) written += std::filesystem::exists(base + "." + ext);
    EXPECT_EQ(written, c.ext ? 1 : 0) << c.flags;
  }
  int status = 0;
  // The file names carry the flag value: out1 is SFF, out2 PDF, out4 TIFF and out8 PNG.
  std::string info = faxtest::Run("tiffinfo '" + dir_ + "/out4.tif' 2>&1", &status);
  EXPECT_EQ(status, 0) << info;
  EXPECT_NE(info.find("Image Width: 1728 Image Length: 2338"), std::string::npos) << info;  // fitted
  EXPECT_NE(info.find("CCITT Group 4"), std::string::npos) << info;
  std::string pdf = faxtest::Run("pdfinfo '" + dir_ + "/out2.pdf' 2>&1", &status);
  EXPECT_EQ(status, 0) << pdf;
  EXPECT_NE(pdf.find("Pages:           2"), std::string::npos) << pdf;
  std::string png = faxtest::Run("pngcheck '" + dir_ + "/out8.png' 2>&1", &status);
  EXPECT_EQ(status, 0) << png;
  // 216 x 292 is about an eighth of the 1728 x 2338 fax page in each direction.
  EXPECT_NE(png.find("216x292"), std::string::npos) << png;
  // The SFF is checked by an outside decoder, sfftobmp, which turns it into a TIFF for tiffinfo to
  // read.
  std::string sff = faxtest::Run("cd '" + dir_ + "' && sfftobmp -tif out1.sff -o sff.tif 2>&1 && tiffinfo sff.tif 2>&1", &status);
  EXPECT_EQ(status, 0) << sff;
  EXPECT_NE(sff.find("Image Width: 1728"), std::string::npos) << sff;
  EXPECT_EQ(TempLeftovers(), 0);
}

// Flags 15 asks for all four files. The output path already ends in .tif, so the TIFF replaces the
// 3-byte "old" file, which the size over 100 shows, and the others take the same base name.
TEST_F(ConvertTest, AllFourFilesReplaceTheExtensionAndOverwriteTheTiff) {
  std::vector<uint8_t> tiff = TiffBytes(dir_, 1);
  std::string out = dir_ + "/doc.tif";
  WriteAll(out, "old", 3);
  int pages = 0;
  EXPECT_EQ(FaxConvertData(tiff.data(), int(tiff.size()), out.c_str(), 15, &pages), 15);
  EXPECT_EQ(pages, 1);
  EXPECT_GT(ReadAll(out).size(), 100u);
  for (const char* name : {"doc.pdf", "doc.png", "doc.sff"}) EXPECT_TRUE(std::filesystem::exists(dir_ + "/" + name));
}

// SFF input is saved exactly as received in rx.sff before any decoding.
TEST_F(ConvertTest, SffInputIsKeptAsItCameEvenWhenItCannotBeDecoded) {
  std::vector<uint8_t> sff = SffBytes(3);
  int pages = 0;
  std::string out = dir_ + "/rx.pdf";
  EXPECT_EQ(FaxConvertData(sff.data(), int(sff.size()), out.c_str(), 15, &pages), 15);
  EXPECT_EQ(pages, 3);
  EXPECT_TRUE(ReadAll(dir_ + "/rx.sff") == sff);
  // A damaged SFF: the bytes are stored before the decoder refuses them.
  std::vector<uint8_t> damaged(sff.begin(), sff.begin() + 12);
  // Only the first 12 bytes are kept, and byte 4 is changed so that the decoder rejects the
  // header.
  damaged[4] = 9;  // unknown version
  // Only the SFF flag comes back: the raw bytes were written before decoding failed, so the page
  // count is 0 and there is no PDF.
  EXPECT_EQ(FaxConvertData(damaged.data(), int(damaged.size()), (dir_ + "/bad.tif").c_str(), 15, &pages),
            kFaxOutSff);
  EXPECT_EQ(pages, 0);
  EXPECT_TRUE(ReadAll(dir_ + "/bad.sff") == damaged);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/bad.pdf"));
  EXPECT_NE(LogText().find("fax error: bad SFF format"), std::string::npos);
}

// The PDF is rendered by the bound converter library and then written in all four formats; every
// page is counted.
TEST_F(ConvertTest, PdfInputGoesThroughTheConverterLibrary) {
  std::vector<uint8_t> pdf = PdfBytes(dir_);
  ASSERT_FALSE(pdf.empty());
  int pages = 0;
  EXPECT_EQ(FaxConvertData(pdf.data(), int(pdf.size()), (dir_ + "/up.pdf").c_str(), 15, &pages), 15);
  EXPECT_EQ(pages, 2);
  int status = 0;
  std::string info = faxtest::Run("tiffinfo '" + dir_ + "/up.tif' 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(info.find("Image Width: 1728 Image Length: 2338"), std::string::npos) << info;
  std::string pdfinfo = faxtest::Run("pdfinfo '" + dir_ + "/up.pdf' 2>&1", &status);
  EXPECT_NE(pdfinfo.find("Pages:           2"), std::string::npos) << pdfinfo;
  // Only the status is checked here: the outside decoder must accept the SFF made from rendered
  // pages.
  faxtest::Run("cd '" + dir_ + "' && sfftobmp -tif up.sff -o sff.tif 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(TempLeftovers(), 0);
}

// A PDF page whose rendering fits on the fax page comes out black and white
// and unscaled: a Group 4 TIFF page, a one-bit PDF image, its grey parts
// halftoned, a 1-inch square 200 pixels wide. A larger page, or an A4 page
// with ink on its 2339th row, is rendered grey and shrunk onto the fax page,
// as before.
TEST_F(ConvertTest, PdfPagesThatFitStayBlackAndWhiteAtTheirSize) {
  // Sizes are in points; at 200 pixels per inch, letter (612 x 792) renders to 1700 x 2200, which
  // fits the fax page.
  struct Case {
    const char* name;
    int width, height;  // points
    bool bottomInk;     // ink on the last row, which the fit may not cut
    bool bilevel;       // rendered black and white and placed unscaled
    const char* pdfBits;  // of the PDF's image: its pixels decide
  } cases[] = {{"letter", 612, 792, false, true, "1"},
               {"a4", 595, 842, false, true, "1"},
               // Shrunk by 2338 / 2339, no two pixels are averaged.
               {"a4ink", 595, 842, true, false, "1"},
               {"a3", 842, 1191, false, false, "8"}};
  // The PostScript draws a black 1-inch square 1 to 2 inches from the top and a 50% grey square 3
  // to 4 inches down, plus a 1-point black line along the bottom when bottomInk is set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A black 1-inch square one inch from the top left corner, a grey box
    // below it.
    std::string ps = "%!PS\n<< /PageSize [" + std::to_string(c.width) + " " + std::to_string(c.height) +
                     "] >> setpagedevice\n0 setgray 72 " + std::to_string(c.height - 144) +
                     " 72 72 rectfill\n0.5 setgray 72 " + std::to_string(c.height - 288) +
                     " 72 72 rectfill\n" + (c.bottomInk ? "0 setgray 0 0 595 1 rectfill\n" : "") + "showpage\n";
    const std::string psPath = dir_ + "/" + c.name + ".ps", pdfPath = dir_ + "/" + c.name + "_in.pdf";
    WriteAll(psPath, ps.data(), ps.size());
    int status = 0;
    faxtest::Run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" + pdfPath + "' '" + psPath + "'", &status);
    ASSERT_EQ(status, 0);
    std::vector<uint8_t> pdf = ReadAll(pdfPath);
    const std::string out = dir_ + "/" + c.name;
    int pages = 0;
    // Flags 15 returns 15 only when all four outputs were written.
    ASSERT_EQ(FaxConvertData(pdf.data(), int(pdf.size()), (out + ".tif").c_str(), 15, &pages), 15);
    EXPECT_EQ(pages, 1);

    std::string info = faxtest::Run("tiffinfo '" + out + ".tif' 2>&1", &status);
    EXPECT_EQ(status, 0) << info;
    EXPECT_NE(info.find("Image Width: 1728 Image Length: 2338"), std::string::npos) << info;
    // The Group 4 compression and the 1-bit samples appear together exactly when the page was kept
    // bilevel.
    EXPECT_EQ(info.find("CCITT Group 4") != std::string::npos, c.bilevel) << info;
    EXPECT_EQ(info.find("Bits/Sample: 1") != std::string::npos, c.bilevel) << info;
    std::string images = faxtest::Run("pdfimages -list '" + out + ".pdf' 2>&1", &status);
    EXPECT_EQ(status, 0) << images;
    // The bits per component of the first image: the eighth column of its row.
    std::istringstream rows(images);
    std::string row, bpc;
    // Skips lines until one names an image and does not contain "page", which passes over the
    // header line and stops at the first data row.
    while (std::getline(rows, row) && (row.find("image") == std::string::npos || row.find("page") != std::string::npos)) {
    }
    std::istringstream fields(row);
    // Reads eight whitespace-separated fields, keeping the eighth (bits per component) in bpc.
    for (int k = 0; k < 8; ++k) fields >> bpc;
    EXPECT_EQ(bpc, c.pdfBits) << images;
    faxtest::Run("cd '" + dir_ + "' && sfftobmp -tif " + c.name + ".sff -o " + c.name + "_sff.tif 2>&1", &status);
    EXPECT_EQ(status, 0);

    Bmp* doc = nullptr;
    ASSERT_EQ(TIFFRead(&doc, (out + ".tif").c_str()), 1);
    // Where the page lies on the fax page, and how it was scaled.
    const double pixels = 200.0 / 72 * (c.bilevel ? 1.0 : 2338.0 / std::round(c.height * 200.0 / 72));
    // The centring offsets of the placed picture; for letter, dx = (1728 - 1700) / 2 = 14 and dy =
    // (2338 - 2200) / 2 = 69.
    const int dx = (1728 - int(c.width * pixels + 0.5)) / 2, dy = (2338 - int(c.height * pixels + 0.5)) / 2;
    const int inch = int(72 * pixels + 0.5);
    // The search area ends 2.5 inches below the picture's top, between the square (ending at 2
    // inches) and the grey box (starting at 3), so it finds the square alone.
    InkBox square = FindInk(doc, 0, 0, 1728, dy + 2 * inch + inch / 2);
    ASSERT_FALSE(square.Empty());
    EXPECT_NEAR(square.left, dx + inch, 2);
    EXPECT_NEAR(square.top, dy + inch, 2);
    // The +1 treats the right and bottom edges of the found box as inclusive.
    EXPECT_NEAR(square.right - square.left + 1, inch, 2);
    EXPECT_NEAR(square.bottom - square.top + 1, inch, 2);
    if (c.bilevel) {
      // The grey box is halftoned: about as many black pixels as white ones.
      int black = 0, all = 0;
      // Samples inside the grey box with a 10-pixel margin on each side, so that edge pixels do
      // not count.
      for (int y = dy + 3 * inch + 10; y < dy + 4 * inch - 10; ++y)
        for (int x = dx + inch + 10; x < dx + 2 * inch - 10; ++x, ++all) black += IsBlack(BmpGetPixel(doc, x, y));
      // A halftoned 50% grey needs between a quarter and three quarters of the pixels black; a
      // solid fill in either direction fails.
      EXPECT_GT(black, all / 4);
      EXPECT_LT(black, all * 3 / 4);
    }
    // The pages returned by TIFFRead are released with BmpFreePages.
    BmpFreePages(doc, 1);
  }
  EXPECT_EQ(TempLeftovers(), 0);
}

// A PDF cut to a third, and one with a header but no body, must both return 0 and reset pages from
// 5 to 0, leaving no temporary files and no bad.tif.
TEST_F(ConvertTest, ADamagedPdfEndsTheConversionWithoutHarm) {
  std::vector<uint8_t> pdf = PdfBytes(dir_);
  struct Case {
    std::vector<uint8_t> bytes;
    int code;
  } cases[] = {
      {std::vector<uint8_t>(pdf.begin(), pdf.begin() + long(pdf.size() / 3)), 0},  // cut short
      {{'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', 0xFF, 0x00, 0x13}, 0},       // no body at all
  };
  for (const Case& c : cases) {
    int pages = 5;
    EXPECT_EQ(FaxConvertData(c.bytes.data(), int(c.bytes.size()), (dir_ + "/bad.pdf").c_str(), 15, &pages), 0);
    EXPECT_EQ(pages, 0);
  }
  // One logged conversion error is enough; the error number after it varies, so the search uses
  // only the start of the message.
  EXPECT_NE(LogText().find("fax error: can't convert PDF to TIFF (error "), std::string::npos);
  EXPECT_EQ(TempLeftovers(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/bad.tif"));
}

TEST_F(ConvertTest, WithoutAConverterPdfIsRefused) {
  // The converter is unbound first; binding by a bare file name is refused with 0, so PDF input
  // then fails with "no PDF support".
  FaxBindPdfConverterAt(nullptr);
  EXPECT_EQ(FaxBindPdfConverterAt("pdf2tiff.so"), 0);  // never by the library search
  std::vector<uint8_t> pdf = PdfBytes(dir_);
  int pages = 3;
  EXPECT_EQ(FaxConvertData(pdf.data(), int(pdf.size()), (dir_ + "/x.pdf").c_str(), 15, &pages), 0);
  EXPECT_EQ(pages, 0);
  EXPECT_NE(LogText().find("fax error: no PDF support"), std::string::npos);
}

// Unknown magic, null data, an output path of more than 5000 characters and a TIFF header with
// nothing behind it are each refused with 0.
TEST_F(ConvertTest, OtherInputAndPathsThatWouldBeCutAreRefused) {
  int pages = 4;
  EXPECT_EQ(FaxConvertData("GIF89a..", 8, (dir_ + "/x.pdf").c_str(), 15, &pages), 0);
  EXPECT_EQ(pages, 0);
  EXPECT_NE(LogText().find("fax error: input is not TIFF, SFF or PDF"), std::string::npos);
  EXPECT_EQ(FaxConvertData(nullptr, 8, (dir_ + "/x.pdf").c_str(), 15, &pages), 0);
  std::vector<uint8_t> tiff = TiffBytes(dir_, 1, 200, 200);
  std::string longPath = dir_ + "/" + std::string(5000, 'a') + ".tif";
  EXPECT_EQ(FaxConvertData(tiff.data(), int(tiff.size()), longPath.c_str(), 15, &pages), 0);
  std::vector<uint8_t> junkTiff = {'I', 'I', '*', 0, 1, 2, 3};
  EXPECT_EQ(FaxConvertData(junkTiff.data(), int(junkTiff.size()), (dir_ + "/j.tif").c_str(), 15, &pages), 0);
  EXPECT_NE(LogText().find("fax error: bad TIFF format"), std::string::npos);
  EXPECT_EQ(TempLeftovers(), 0);
}

TEST_F(ConvertTest, TiffHelpers) {
  std::vector<uint8_t> tiff = TiffBytes(dir_, 2, 800, 600);
  std::string tif = dir_ + "/two.tif";
  WriteAll(tif, tiff.data(), tiff.size());
  int len = 0, pages = 0;
  // The SFF buffer and the decoded page array are freed by the caller with free; each decoded page
  // is first released with BmpDestroy.
  uint8_t* sff = TIFFFileToSFF(tif.c_str(), &len, &pages);
  ASSERT_NE(sff, nullptr);
  EXPECT_EQ(pages, 2);
  Bmp* decoded = nullptr;
  EXPECT_EQ(SFFParse(&decoded, sff, len), 2);
  for (int i = 0; i < 2; ++i) BmpDestroy(&decoded[i]);
  free(decoded);
  free(sff);
  pages = 0;
  sff = TIFFDataToSFF(tiff.data(), int(tiff.size()), &len, &pages);
  ASSERT_NE(sff, nullptr);
  EXPECT_EQ(pages, 2);
  free(sff);
  // A missing input file gives null and logs the open error with the path.
  EXPECT_EQ(TIFFFileToSFF((dir_ + "/none.tif").c_str(), &len, &pages), nullptr);
  EXPECT_NE(LogText().find(testkit::AsLoggedStart("error: can't open file '" + dir_ + "/none.tif'")), std::string::npos);
  int size = 0;
  // Loads the TIFF file unchanged, so its size equals the written bytes, and also reports its page
  // count.
  uint8_t* whole = TIFFFileLoad(tif.c_str(), &size, &pages);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(size_t(size), tiff.size());
  EXPECT_EQ(pages, 2);
  free(whole);
  EXPECT_EQ(TIFFFileToPNG(tif.c_str(), (dir_ + "/p.png").c_str(), 216, 292), 1);
  EXPECT_EQ(TIFFFileToPDF(tif.c_str(), (dir_ + "/p.pdf").c_str()), 1);
  EXPECT_EQ(TIFFFileToPDF((dir_ + "/none.tif").c_str(), (dir_ + "/q.pdf").c_str()), 0);
  EXPECT_NE(LogText().find(testkit::AsLoggedStart("error: can't open <" + dir_ + "/none.tif>")), std::string::npos);
  // Data that is not TIFF has no description, so the result is null.
  EXPECT_EQ(TIFFDataDescription("Sfff", 4), nullptr);
  // Writes the fitted result next to the input as ".fit.tif" and ".fit.pdf", which the checks
  // below read.
  FaxFitTest(tif.c_str());
  int status = 0;
  std::string info = faxtest::Run("tiffinfo '" + tif + ".fit.tif' 2>&1", &status);
  EXPECT_NE(info.find("Image Width: 1728 Image Length: 2338"), std::string::npos) << info;
  EXPECT_TRUE(std::filesystem::exists(tif + ".fit.pdf"));
  EXPECT_EQ(TempLeftovers(), 0);
}
