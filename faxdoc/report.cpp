/*
 * Makes a one-page PDF report of a sent fax. FaxWriteReport decodes only the first page of a TIFF
 * or SFF document and counts the document's pages. It then shifts that page down by kBand rows and
 * draws a frame, a title and seven label/value rows into the cleared band. FaxReportRows builds
 * those rows from the host's fixed-width record and can also be called on its own.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bmp.h"
#include "gditext.h"
#include "headline.h"
#include "log.h"
#include "pdf.h"
#include "sff.h"
#include "strhelpers.h"
#include "tiffpage.h"
#include "timetext.h"

namespace {

// Layout of the report, derived from the font height.
constexpr int kFontHeight = 40;
constexpr int kLineHeight = kFontHeight * 12 / 10;           // 48
constexpr int kLabelRight = 6 * (20 + kFontHeight);           // 360
constexpr int kValueLeft = kLabelRight + 10;                  // 370
constexpr int kTitleTop = 120;
// Rows start one and a third line heights below the title, 120 + 48 + 16 = 184, so the seventh row
// starts at 184 + 6 * 48 = 472, inside the frame that ends at row 550.
constexpr int kFirstRowTop = kTitleTop + kLineHeight + kLineHeight / 3;  // 184
constexpr int kBand = 600;
// The pages of a sent document counted at most (as TIFFParsePageCount).
constexpr int kMaxCountedPages = 100000;

// Returns NULL when the font cannot be made; FaxWriteReport then logs the PDF failure message.
GdiFont* CreateReportFont() {
  GdiLogFont lf{};
  lf.height = -kFontHeight;
  lf.weight = 500;
  lf.outPrecision = 3;
  lf.clipPrecision = 2;
  lf.quality = 1;
  lf.pitchAndFamily = 0x22;
  StrLCopy(lf.faceName, "Arial", sizeof lf.faceName);
  return GdiCreateFontIndirect(&lf);
}

// The plural ending for Seite: a count of 1 gives "Seite", and any other count, 0 included, gives
// "Seiten".
const char* PluralN(int n) { return n == 1 ? "" : "n"; }

// A zero-terminated copy of a fixed-width text field.
std::string Field(const char* text, size_t width) { return std::string(text, strnlen(text, width)); }

}  // namespace

// Each value is cut to its 128-byte buffer by StrLCopy or snprintf. The page row shows the sent
// count in parentheses only when it differs from documentPages, as with 3 and 2. Any Result other
// than kFaxReportRemoteAbort shows "OK".
void FaxReportRows(const FaxReportInfo* info, int documentPages, FaxReportRow rows[7]) {
  static const char* const kLabels[7] = {"Von:",   "An:",   "Beginn:",          "Ende:",
                                         "Umfang:", "\xDC" "bertragung:", "Status:"};
  for (int i = 0; i < 7; ++i) {
    rows[i].label = kLabels[i];
    rows[i].value[0] = 0;
  }
  std::string source = Field(info->Source, sizeof info->Source);
  std::string target = Field(info->Target, sizeof info->Target);
  std::string station = Field(info->StationId, sizeof info->StationId);
  StrLCopy(rows[0].value, source.c_str(), sizeof rows[0].value);
  if (station.empty()) StrLCopy(rows[1].value, target.c_str(), sizeof rows[1].value);
  else snprintf(rows[1].value, sizeof rows[1].value, "%s ('%s')", target.c_str(), station.c_str());
  DateTextLong(int32_t(info->StartTime), rows[2].value, sizeof rows[2].value);
  DateTextLong(int32_t(info->EndTime), rows[3].value, sizeof rows[3].value);
  int n = documentPages, sent = info->Pages;
  if (n == sent) snprintf(rows[4].value, sizeof rows[4].value, "%d Seite%s", n, PluralN(n));
  else
    snprintf(rows[4].value, sizeof rows[4].value, "%d Seite%s (%d Seite%s \xFC" "bertragen)", n, PluralN(n), sent,
             PluralN(sent));
  snprintf(rows[5].value, sizeof rows[5].value, "%d bps, %s Aufl\xF6sung", int(info->Rate),
           info->Resolution ? "hohe" : "normale");
  StrLCopy(rows[6].value,
           info->Result == kFaxReportRemoteAbort
               ? "3314/Verbindungsabbau w\xE4hrend der \xDC" "bertragung (Abbruch Gegenstelle)"
               : "OK",
           sizeof rows[6].value);
}

int FaxWriteReport(const FaxReportInfo* info, const uint8_t* data, int len, const char* path) {
  if (!info || !data || len <= 0 || !path) return 0;
  // Only the first page is drawn on; the row shows the document's count.
  Bmp page{};
  int documentPages = 0;
  // Any data that is not TIFF is tried as SFF. When either branch fails to read its first page,
  // page keeps no pixels, and the check below catches that.
  if (TIFFIsData(data, len)) {
    Bmp* pages = nullptr;
    if (TIFFParseRange(&pages, data, len, 1, 1) > 0 && pages) {
      page = pages[0];
      free(pages);
      // The count is at least 1 because the first page was read, whatever the counting returns.
      documentPages = std::max(TIFFParsePageCount(data, len), 1);
    }
  } else {
    SFFReader reader;
    bool whole = false;
    if (SFFReaderInit(&reader, data, len) == 1 && SFFReaderNext(&reader, &page) == 1)
      documentPages = std::max(SFFPageCount(data, len, kMaxCountedPages, &whole), 1);
  }
  if (!page.pixels) {
    BmpDestroy(&page);
    Log("error writing fax report: can't parse data");
    return 0;
  }
  int result = 0;
  std::string reportPath(path);
  // Sixteen spare bytes give ReplaceExtension room for the longer ending. The string is then
  // trimmed back to the zero it wrote. When it returns 0, nothing is drawn.
  reportPath.resize(reportPath.size() + 16);
  bool pathOk = ReplaceExtension(reportPath.data(), reportPath.size(), ".report.pdf") != 0;
  reportPath.resize(strlen(reportPath.c_str()));
  Bmp* first = &page;
  GdiFont* font = nullptr;
  if (!pathOk) {
    Log("error writing fax report: can't write pdf");
  } else if (BmpCreateDC(first) && (font = CreateReportFont()) != nullptr) {
    BmpBlit(first->dc, 0, kBand, first);  // the page moves down; the copy may overlap
    // The band above the moved page becomes white. The frame spans rows 100 to 550 and leaves 100
    // pixels free at each side.
    GdiRect band{0, 0, first->width, kBand};
    GdiFillRect(first->dc, &band, kBmpWhite);
    GdiRectangle(first->dc, 100, 100, first->width - 100, 550);
    // The previous font is put back before the PDF is written. The report font is deleted after
    // that, on every path.
    GdiFont* previous = GdiSelectFont(first->dc, font);
    DrawTextAt(first->dc, kValueLeft, kTitleTop, "Faxsendebericht", DT_CENTER);
    FaxReportRow rows[7];
    FaxReportRows(info, documentPages, rows);
    for (int i = 0; i < 7; ++i) {
      int top = kFirstRowTop + i * kLineHeight;
      DrawTextAt(first->dc, kLabelRight, top, rows[i].label, DT_RIGHT);
      DrawTextAt(first->dc, kValueLeft, top, rows[i].value, 0);
    }
    GdiSelectFont(first->dc, previous);
    result = PDFWriteFile(reportPath.c_str(), first, 1);
    if (!result) Log("error writing fax report: can't write pdf");
  } else {
    Log("error writing fax report: can't write pdf");
  }
  GdiDeleteFont(font);
  BmpDestroy(&page);
  return result;
}
