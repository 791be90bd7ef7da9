// TIFF pages of one drawing in the pixel layouts libtiff reads (palette,
// grey and colour of 1 to 16 bits, CMYK, alpha, separate planes, tiles, JPEG,
// any orientation), written on the spot for the tests of documents from
// outside. The drawing: white paper with bands of coloured blocks (pure
// green, dark red, blue, mid grey, black) and a thin green line.
#pragma once
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace layouts {

// The drawing's pixel (x, y) as RGB.
struct Rgb8 {
  uint8_t r, g, b;
};
inline Rgb8 Drawing(uint32_t x, uint32_t y) {
  if (y >= 50 && y < 53) return {0, 255, 0};  // a thin line
  const uint32_t block = (x / 40) % 6, band = y / 40;
  if (band % 2 == 0) return {255, 255, 255};
  switch (block) {
    case 0: return {0, 255, 0};
    case 1: return {128, 0, 0};
    case 2: return {0, 0, 255};
    case 3: return {128, 128, 128};
    case 4: return {0, 0, 0};
    default: return {255, 255, 255};
  }
}

// The drawing's six colours, a palette page's entries 0 to 5.
inline const Rgb8 kColours[] = {{255, 255, 255}, {0, 255, 0}, {128, 0, 0}, {0, 0, 255}, {128, 128, 128}, {0, 0, 0}};
inline int ColourIndex(Rgb8 c) {
  for (int i = 0; i < 6; ++i)
    if (kColours[i].r == c.r && kColours[i].g == c.g && kColours[i].b == c.b) return i;
  return 0;
}

struct Layout {
  const char* name;
  uint16_t photometric;
  uint16_t bits;
  uint16_t samples;  // colour samples plus alpha
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint16_t extra = 0;  // EXTRASAMPLE_ of the last sample, when it is alpha
  uint16_t compression = COMPRESSION_LZW;
  bool tiled = false;
  uint16_t orientation = ORIENTATION_TOPLEFT;
};

// Sample s (of samples) of pixel (x, y) of the drawing in the layout, at
// the layout's bits.
inline uint32_t Sample(const Layout& l, uint32_t x, uint32_t y, int s) {
  const Rgb8 c = Drawing(x, y);
  const uint32_t top = (1u << l.bits) - 1;
  auto scale = [&](uint8_t v) { return uint32_t(v) * top / 255; };
  const bool alpha = l.extra != 0 && s == l.samples - 1;
  if (alpha) return top;  // opaque
  switch (l.photometric) {
    case PHOTOMETRIC_PALETTE:
      return uint32_t(ColourIndex(c));
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: {
      uint32_t v = scale(uint8_t((c.r + c.g + c.b) / 3));
      if (l.bits == 1) v = (c.r + c.g + c.b) / 3 >= 128 ? 1 : 0;
      return l.photometric == PHOTOMETRIC_MINISWHITE ? top - v : v;
    }
    case PHOTOMETRIC_SEPARATED: {  // CMYK: K 0, each colour its complement
      const uint8_t v[4] = {uint8_t(255 - c.r), uint8_t(255 - c.g), uint8_t(255 - c.b), 0};
      return scale(v[s]);
    }
    default: {
      const uint8_t v[3] = {c.r, c.g, c.b};
      return scale(v[s]);
    }
  }
}

// Packs samples of n pixels (from pixel x0 of row y) into bytes at the
// layout's bits, first sample first, rows padded to a byte.
inline void PackRow(const Layout& l, uint32_t x0, uint32_t n, uint32_t y, int onlySample, std::vector<uint8_t>& out) {
  const int per = onlySample >= 0 ? 1 : l.samples;
  out.assign((size_t(n) * per * l.bits + 7) / 8, 0);
  size_t bit = 0;
  for (uint32_t x = x0; x < x0 + n; ++x)
    for (int k = 0; k < per; ++k) {
      const uint32_t v = Sample(l, x, y, onlySample >= 0 ? onlySample : k);
      if (l.bits == 16) {
        const uint16_t h = uint16_t(v);
        memcpy(&out[bit / 8], &h, 2);  // in the machine's order, as libtiff takes it
      } else {
        for (int b = l.bits - 1; b >= 0; --b, ++bit)
          if ((v >> b) & 1) out[bit / 8] = uint8_t(out[bit / 8] | (0x80 >> (bit % 8)));
        continue;
      }
      bit += 16;
    }
}

// Writes the drawing (w x h as the file stores it) in the layout: one strip
// (as scanners write a page) or 32 x 32 tiles (tileSide to change).
inline bool WriteLayout(const std::string& path, const Layout& l, uint32_t w, uint32_t h, uint32_t tileSide = 32) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.planar);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, l.orientation);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0f);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0f);
  if (l.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
  if (l.extra) {
    const uint16_t extra[] = {l.extra};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  if (l.photometric == PHOTOMETRIC_PALETTE) {
    std::vector<uint16_t> r(size_t(1) << l.bits, 0), g(r), b(r);
    for (int i = 0; i < 6 && i < int(r.size()); ++i) {
      r[size_t(i)] = uint16_t(kColours[i].r * 257);
      g[size_t(i)] = uint16_t(kColours[i].g * 257);
      b[size_t(i)] = uint16_t(kColours[i].b * 257);
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }
  if (l.compression == COMPRESSION_JPEG) {
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
    if (l.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  const int planes = l.planar == PLANARCONFIG_SEPARATE ? l.samples : 1;
  std::vector<uint8_t> row;
  bool ok = true;
  if (l.tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tileSide);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, tileSide);
    std::vector<uint8_t> tile;
    for (int p = 0; ok && p < planes; ++p)
      for (uint32_t ty = 0; ok && ty < h; ty += tileSide)
        for (uint32_t tx = 0; ok && tx < w; tx += tileSide) {
          tile.clear();
          for (uint32_t y = ty; y < ty + tileSide; ++y) {
            PackRow(l, tx, tileSide, std::min(y, h - 1), planes > 1 ? p : -1, row);
            tile.insert(tile.end(), row.begin(), row.end());
          }
          ok = TIFFWriteTile(tif, tile.data(), tx, ty, 0, uint16_t(p)) > 0;
        }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);  // one strip, as scanners write
    for (int p = 0; ok && p < planes; ++p)
      for (uint32_t y = 0; ok && y < h; ++y) {
        PackRow(l, 0, w, y, planes > 1 ? p : -1, row);
        ok = TIFFWriteScanline(tif, row.data(), y, uint16_t(p)) == 1;
      }
  }
  TIFFClose(tif);
  return ok;
}

}  // namespace layouts
