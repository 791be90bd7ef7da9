// Group 4 (T.6) coding of black-and-white pages, the way libtiff's encoder
// codes them (the same choice of pass, vertical and horizontal modes, the
// same run codes, the end-of-block mark), so that a strip is byte for byte
// the one libtiff would write, its bits first bit lowest (fill order
// LSB2MSB). Used by the fax library's TIFF writer and by the PDF renderer.
#pragma once
#include <cstdint>
#include <vector>

class G4Coder {
 public:
  explicit G4Coder(int width);

  // Codes one packed row (most significant bit first, 1 black, bits beyond
  // the width 0); the row becomes the reference line of the next.
  void Row(const uint8_t* packed);
  // Ends the strip with two end-of-line codes, padded to a whole byte: the
  // coded strip.
  std::vector<uint8_t>& Finish();

 private:
  void Changes(const uint8_t* packed, uint32_t* out) const;
  void Put(uint32_t bits, uint32_t length);
  void Span(int colour, uint32_t run);

  uint32_t width_;
  std::vector<uint32_t> coding_, reference_;
  std::vector<uint8_t> out_;
  uint64_t acc_ = 0;
  int fill_ = 0;
};
