// A picture shrunk by a whole factor while its rows come in, in the order
// they are stored, so that it is never held whole: each k x k block of pixels
// becomes their average, and each shrunk row is put where the picture's
// orientation shows it (flipped, or turned for a picture stored on its side).
// The readers of pictures from outside (TIFF, PNG, JPEG) use it for pictures
// above the page budget, the TIFF reader also for pages flipped or stored on
// their side, and docpost's JPEG reader for photos turned by their EXIF
// orientation.
#pragma once
#include <cstdint>
#include <vector>

#include "bmp.h"

// The smallest whole factor that brings a picture of width x rows pixels
// within maxPixels (at least 1 pixel): 1 when it is within already.
int ShrinkFactor(uint64_t width, uint64_t rows, int64_t maxPixels);

class RowShrinker {
 public:
  // Starts page (a cleared record) for a picture stored width pixels wide
  // and rows high, shrunk by k. colour: the three colour bytes are averaged
  // apart (else the picture is grey and its green byte stands for all three).
  // orientation: how the stored rows are shown (orient.h: 1 from the top,
  // left to right; 2 to 4 flipped; 5 to 8 stored on its side, so that the
  // page is as wide as the picture is stored high); anything else counts
  // as 1.
  // False when memory runs out (page stays cleared).
  bool Begin(Bmp* page, uint32_t width, uint64_t rows, int k, bool colour, int orientation = 1);
  // Adds the next stored row of the picture (width pixels); rows beyond the
  // picture's are ignored.
  void Add(const uint32_t* row);

 private:
  void Flush();
  void Place(const uint32_t* line);

  Bmp* page_ = nullptr;
  uint32_t width_ = 0;
  uint64_t rows_ = 0, added_ = 0;
  int k_ = 1, taken_ = 0, out_ = 0;
  int outW_ = 0, outH_ = 0;  // the shrunk picture as stored
  int orientation_ = 1;
  bool colour_ = false;
  std::vector<uint64_t> sum_;  // of each output pixel: blue, green, red
  std::vector<uint32_t> line_;  // one shrunk stored row
};
