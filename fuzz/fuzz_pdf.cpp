// A client's PDF document through the fax library as a fax job takes it: the
// converter library (its renderer runs poppler in a process of its own)
// makes a TIFF, which the library reads, fits to fax pages and writes as
// SFF, PDF, TIFF and PNG. Any input gives a page count with the files it
// wrote, or nothing at all; no temporary file stays behind. The renderer is
// a sanitizer build too: its reports go to files of the run, and any such
// file is a finding.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert.h"
#include "files.h"
#include "fuzz_support.h"

namespace {

std::string g_out;     // the outputs' base path
std::string g_work;    // the converter's temp folder
std::string g_report;  // prefix of the renderer's sanitizer reports

const char* const kExtensions[] = {".sff", ".pdf", ".tif", ".png"};

// Appends options for the renderer's sanitizers to an environment variable.
void AddOptions(const char* name, const std::string& options) {
  const char* old = getenv(name);
  std::string value = old && *old ? std::string(old) + ":" + options : options;
  setenv(name, value.c_str(), 1);
}

// The paths of the files in folder whose names start with prefix.
std::vector<std::string> FilesStarting(const std::string& folder, const char* prefix) {
  std::vector<std::string> found;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir))
      if (strncmp(e->d_name, prefix, strlen(prefix)) == 0) found.push_back(folder + "/" + e->d_name);
    closedir(dir);
  }
  return found;
}

// Shows and counts the renderer's sanitizer reports.
int RendererReports() {
  std::vector<std::string> reports = FilesStarting(fuzz::RunFolder(), "renderer-report");
  for (const std::string& path : reports) {
    size_t size = 0;
    if (char* text = FileReadAll(path.c_str(), &size)) {
      fwrite(text, 1, size, stderr);
      free(text);
    }
  }
  return int(reports.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The converter makes its folder below TMPDIR: one of our own, so that
  // anything it leaves behind shows.
  g_work = fuzz::RunFolder() + "/pdf-work";
  mkdir(g_work.c_str(), 0700);
  g_out = fuzz::RunFolder() + "/pdf-out.sff";
  g_report = fuzz::RunFolder() + "/renderer-report";
  for (const std::string& old : FilesStarting(fuzz::RunFolder(), "renderer-report")) unlink(old.c_str());
  AddOptions("ASAN_OPTIONS", "log_path=" + g_report + "-asan:detect_leaks=0");
  AddOptions("UBSAN_OPTIONS", "log_path=" + g_report + "-ubsan:halt_on_error=1:print_stacktrace=1");
  setenv("TMPDIR", g_work.c_str(), 1);
  const std::string library = KOVA_FUZZ_BIN_DIR "/pdf2tiff.so";
  if (!FaxBindPdfConverterAt(library.c_str())) {
    fprintf(stderr, "fuzz: no converter at %s\n", library.c_str());
    exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Other documents take the SFF and TIFF readers, which targets of their own
  // cover.
  if (size > 65536 || size < 4 || memcmp(data, "%PDF", 4) != 0) return 0;
  int pages = 0;
  const int written = FaxConvertData(data, int(size), g_out.c_str(), kFaxOutSff | kFaxOutPdf | kFaxOutTif | kFaxOutPng, &pages);
  if (RendererReports() > 0) abort();
  if (!FilesStarting(g_work, "kovafax").empty()) abort();  // the converter's files stay behind
  if ((written != 0) != (pages > 0)) abort();
  for (int bit = 0; bit < 4; ++bit) {
    std::string path = g_out.substr(0, g_out.size() - 4) + kExtensions[bit];
    const bool there = FileExists(path.c_str());
    // A file is there exactly when it is reported written (the SFF is
    // written last, from the pages).
    if (there != ((written & (1 << bit)) != 0)) abort();
    unlink(path.c_str());
  }
  return 0;
}
