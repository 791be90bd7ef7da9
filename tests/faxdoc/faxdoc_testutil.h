// Shared pieces of the fax document tests: scratch folders, outside tools,
// page patterns.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bmp.h"
#include "convert.h"
#include "sff.h"
#include "run_command.h"
#include "scratch_dir.h"

namespace faxtest {

// A fresh folder for the running test; removed when the test passes.
inline std::string ScratchDir() { return testkit::ScratchDir("faxdoc"); }

// Runs a shell command line (fixed texts and scratch paths only); returns its
// standard output, and its exit status in *status.
using testkit::RunCommand;
inline std::string Run(const std::string& command, int* status = nullptr) { return RunCommand(command, status); }

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteAll(const std::string& path, const void* data, size_t len) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), std::streamsize(len));
}

inline uint32_t Gray(int v) { return 0xFF000000u | uint32_t(v) << 16 | uint32_t(v) << 8 | uint32_t(v); }
inline uint32_t Rgb(int r, int g, int b) { return 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b); }

// A page that releases its pixels with the object.
struct Page {
  Bmp bmp{};
  Page(int w, int h, uint32_t fill = kBmpWhite) { BmpInit(&bmp, w, h, fill); }
  ~Page() { BmpDestroy(&bmp); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  Bmp* operator->() { return &bmp; }
  Bmp* get() { return &bmp; }
};

// The SFF document of the pages, as bytes.
inline std::vector<uint8_t> SffBytes(const Bmp* pages, int count) {
  int len = 0;
  uint8_t* sff = SFFCreate(pages, count, &len);
  std::vector<uint8_t> out(sff, sff + (sff ? len : 0));
  free(sff);
  return out;
}

// An SFF document of count copies of the page, as bytes: a few bytes a page
// for a page of few lines.
inline std::vector<uint8_t> SffOfCopies(const Bmp* page, int count) {
  SFFBuilder builder;
  SFFBuilderInit(&builder, count);
  for (int i = 0; i < count && builder.ok; ++i) SFFBuilderPage(&builder, page);
  int len = 0;
  uint8_t* sff = SFFBuilderFinish(&builder, &len);
  std::vector<uint8_t> out(sff, sff + (sff ? len : 0));
  free(sff);
  return out;
}

// The conversion tests' set-up: a scratch folder, and the fax library with
// the PDF converter built beside the tests.
class ConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ScratchDir();
    FaxLibInit();
    FaxBindPdfConverterAt(KOVA_BIN_DIR "/pdf2tiff.so");
  }
  void TearDown() override { FaxBindPdfConverterAt(nullptr); }
  std::string dir_;
};

// A small deterministic generator for patterned pages.
struct Random {
  uint32_t state;
  uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
};

// A bilevel page of text-like blocks: runs of every kind, some blank rows.
inline void FillPattern(Bmp* page, uint32_t seed) {
  Random rnd{seed};
  for (int y = 0; y < page->height; ++y) {
    if (rnd.Next() % 5 == 0) continue;  // leave some rows white
    int x = int(rnd.Next() % 64);
    while (x < page->width) {
      int longRun = rnd.Next() % 4 == 0;
      int run = 1 + int(rnd.Next() % (longRun ? 400 : 12));
      for (int k = x; k < x + run && k < page->width; ++k) BmpSetPixel(page, k, y, kBmpBlack);
      x += run + 1 + int(rnd.Next() % 30);
    }
  }
}

// Column-major ink test: true when the pixel's colour bits are all 0.
inline bool IsBlack(uint32_t p) { return (p & 0xFFFFFF) == 0; }

// Reads a binary PBM (P4) file into rows of 0/1 (1 black).
inline bool ReadPbm(const std::string& path, int* width, int* height, std::vector<uint8_t>* bits) {
  std::vector<uint8_t> data = ReadAll(path);
  size_t pos = 0;
  auto token = [&]() {
    std::string t;
    while (pos < data.size()) {
      char c = char(data[pos]);
      if (c == '#') {
        while (pos < data.size() && data[pos] != '\n') ++pos;
      } else if (isspace(static_cast<unsigned char>(c))) {
        if (!t.empty()) break;
        ++pos;
      } else {
        t += c;
        ++pos;
      }
    }
    return t;
  };
  if (token() != "P4") return false;
  *width = std::stoi(token());
  *height = std::stoi(token());
  ++pos;  // the single white space before the raster
  size_t rowBytes = size_t(*width + 7) / 8;
  if (data.size() < pos + rowBytes * size_t(*height)) return false;
  bits->assign(size_t(*width) * size_t(*height), 0);
  for (int y = 0; y < *height; ++y)
    for (int x = 0; x < *width; ++x)
      (*bits)[size_t(y) * size_t(*width) + size_t(x)] = (data[pos + size_t(y) * rowBytes + size_t(x) / 8] >> (7 - x % 8)) & 1;
  return true;
}

}  // namespace faxtest

#include "log.h"

namespace faxtest {

// What this process wrote to its log so far.
inline std::string LogText() {
  char path[4096];
  if (!LogGetFilePath(path, sizeof path, nullptr)) return {};
  std::vector<uint8_t> bytes = ReadAll(path);
  return std::string(bytes.begin(), bytes.end());
}

// The ink box of a page region: the smallest rectangle holding every black
// pixel of rows y0..y1-1 and columns x0..x1-1; empty (right < left) without.
struct InkBox {
  int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
  bool Empty() const { return right < left; }
};
inline InkBox FindInk(const Bmp* page, int x0, int y0, int x1, int y1) {
  InkBox box;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (IsBlack(BmpGetPixel(page, x, y))) {
        box.left = std::min(box.left, x);
        box.right = std::max(box.right, x);
        box.top = std::min(box.top, y);
        box.bottom = std::max(box.bottom, y);
      }
  return box;
}

// The pages as one SFF document's bytes; the pages are released.
inline std::vector<uint8_t> SffOf(std::vector<Bmp>& pages) {
  std::vector<uint8_t> out = SffBytes(pages.data(), int(pages.size()));
  for (Bmp& p : pages) BmpDestroy(&p);
  return out;
}

}  // namespace faxtest
