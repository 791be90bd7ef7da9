// A picture shrunk by a whole factor while its rows come in, top to bottom,
// so that it is never held whole: each k x k block of pixels becomes their
// average. The readers of pictures from outside (TIFF, PNG, JPEG) use it for
// pictures above the page budget.
#pragma once
#include <cstdint>
#include <vector>

#include "bmp.h"

// The smallest whole factor that brings a picture of width x rows pixels
// within maxPixels (at least 1 pixel): 1 when it is within already.
int ShrinkFactor(uint64_t width, uint64_t rows, int64_t maxPixels);

class RowShrinker {
 public:
  // Starts page (a cleared record) for a picture width pixels wide and rows
  // high, shrunk by k. colour: the three colour bytes are averaged apart
  // (else the picture is grey and its green byte stands for all three).
  // False when memory runs out (page stays cleared).
  bool Begin(Bmp* page, uint32_t width, uint64_t rows, int k, bool colour);
  // Adds the next row of the picture (width pixels); rows beyond the
  // picture's are ignored.
  void Add(const uint32_t* row);

 private:
  void Flush();

  Bmp* page_ = nullptr;
  uint32_t width_ = 0;
  uint64_t rows_ = 0, added_ = 0;
  int k_ = 1, taken_ = 0, out_ = 0;
  bool colour_ = false;
  std::vector<uint64_t> sum_;  // of each output pixel: blue, green, red
};
