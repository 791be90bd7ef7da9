// The PDF writer on a dialog's thread: its creation date takes the time and
// the time-zone offset both from the dialog's clock, whatever the process's
// own time zone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "bmp.h"
#include "host_dialog.h"
#include "host_testkit.h"
#include "pdf.h"

namespace {

std::string CreationDateOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string pdf{std::istreambuf_iterator<char>(in), {}};
  std::smatch m;
  return std::regex_search(pdf, m, std::regex(R"(/CreationDate \((D:[^)]*)\))")) ? m[1].str() : "";
}

TEST(PdfOnADialog, CreationDateFollowsTheDialogsClockAndZone) {
  setenv("TZ", "XYZ+3", 1);  // the process: three hours west of UTC
  tzset();
  HostTestContext host(HostTestContext::DefaultSetup());
  ASSERT_TRUE(host.ok());
  struct Case {
    const char* zone;
    int64_t utc;
    const char* date;
  } cases[] = {
      {"+05:30", 1767614400, "D:20260105173000+05'30'"},        // 2026-01-05 12:00 UTC
      {"America/New_York", 1767614400, "D:20260105070000-05'00'"},
      {"Europe/Berlin", 1783166461, "D:20260704140101+01'00'"},  // summer: standard bias
      {"Australia/Sydney", 1767614400, "D:20260105230000+10'00'"},
      {"UTC", 1767614400, "D:20260105120000-00'00'"},
  };
  Bmp page;
  BmpInit(&page, 64, 32, kBmpWhite);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    HostCallSetup setup = HostTestContext::DefaultSetup();
    setup.timeZone = c.zone;
    setup.startMs = c.utc * 1000;
    HostDialog* dialog = HostDialogCreate(setup, nullptr);
    ASSERT_NE(dialog, nullptr);
    std::string path = host.folder() + "/date.pdf";
    HostDialogBind(dialog);
    int ok = PDFWriteFile(path.c_str(), &page, 1);
    HostDialogBind(nullptr);
    HostDialogDestroy(dialog);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(CreationDateOf(path), c.date);
  }
  BmpDestroy(&page);
}

}  // namespace
