// libpng reports errors by longjmp back into the function that called
// setjmp: the functions below that call setjmp hold only plain pointers (no
// object with a destructor lives across it), and every value that changes
// after setjmp and is used after a jump is volatile.
#include "pngfile.h"

#include <emmintrin.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log.h"
#include "partialfile.h"
#include "product_version.h"
#include "shrink.h"

namespace {

// Largest ancillary chunk read, and deflate's largest ratio of output to
// input bytes (about 1032:1), the bound on what a file's rows can unpack to.
constexpr png_alloc_size_t kMaxChunkBytes = 8u << 20;
constexpr uint64_t kDeflateMaxRatio = 1032;


constexpr png_byte kSignatureSize = 8;

[[noreturn]] void ReadError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void IgnoreWarning(png_structp, png_const_charp) {}
void ReadProgress(png_structp, png_uint_32, int) {}
void WriteProgress(png_structp, png_uint_32, int) {}
int DeclineChunk(png_structp, png_unknown_chunkp) { return 0; }

[[noreturn]] void WriteError(png_structp png, png_const_charp message) {
  Log("PNG file write error: %s", message ? message : "");
  png_longjmp(png, 1);
}

// The smallest whole factor that brings width x height within the limits.
int ShrinkFactor(int width, int height, int maxWidth, int maxHeight) {
  int c = 1;
  while ((maxWidth > 0 && width / c > maxWidth) || (maxHeight > 0 && height / c > maxHeight)) ++c;
  return c;
}

// Output row r from page rows r x c .. r x c + c - 1: one row of per-column
// sums, then c columns per pixel, each channel divided by c x c. Up to c =
// 257 a column sum of c bytes fits 16 bits, and eight of them are added at
// once.
__attribute__((noinline)) void WriteShrunkRows(png_structp png, const Bmp* page, int c, uint16_t* sums,
                                                uint8_t* out) {
  const int outWidth = page->width / c, outHeight = page->height / c;
  const uint32_t area = uint32_t(c) * uint32_t(c);
  const int n = page->width * 4;
  const __m128i zero = _mm_setzero_si128();
  for (int r = 0; r < outHeight; ++r) {
    memset(sums, 0, size_t(n) * sizeof(uint16_t));
    for (int k = 0; k < c; ++k) {
      BmpPrefetchRow(page, r * c + k + 1, false);
      const uint8_t* row = reinterpret_cast<const uint8_t*>(BmpGetRow(page, r * c + k));
      int i = 0;
      for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        __m128i* s = reinterpret_cast<__m128i*>(sums + i);
        _mm_storeu_si128(s, _mm_add_epi16(_mm_loadu_si128(s), _mm_unpacklo_epi8(v, zero)));
        _mm_storeu_si128(s + 1, _mm_add_epi16(_mm_loadu_si128(s + 1), _mm_unpackhi_epi8(v, zero)));
      }
      for (; i < n; ++i) sums[i] = uint16_t(sums[i] + row[i]);
    }
    for (int x = 0; x < outWidth; ++x) {
      uint32_t total[4] = {0, 0, 0, 0};
      const uint16_t* column = sums + size_t(x) * size_t(c) * 4;
      for (int k = 0; k < c; ++k)
        for (int ch = 0; ch < 4; ++ch) total[ch] += column[k * 4 + ch];
      for (int ch = 0; ch < 4; ++ch) out[x * 4 + ch] = uint8_t(total[ch] / area);
    }
    png_write_row(png, out);
  }
}

// The same for larger factors, with 32-bit column sums.
__attribute__((noinline)) void WriteShrunkRowsWide(png_structp png, const Bmp* page, int c, uint32_t* sums,
                                                    uint8_t* out) {
  const int outWidth = page->width / c, outHeight = page->height / c;
  const uint64_t area = uint64_t(c) * uint64_t(c);
  for (int r = 0; r < outHeight; ++r) {
    memset(sums, 0, size_t(page->width) * 4 * sizeof(uint32_t));
    for (int k = 0; k < c; ++k) {
      const uint8_t* row = reinterpret_cast<const uint8_t*>(BmpGetRow(page, r * c + k));
      for (int i = 0; i < page->width * 4; ++i) sums[i] += row[i];
    }
    for (int x = 0; x < outWidth; ++x)
      for (int ch = 0; ch < 4; ++ch) {
        uint64_t s = 0;
        for (int k = 0; k < c; ++k) s += sums[(x * c + k) * 4 + ch];
        out[x * 4 + ch] = uint8_t(s / area);
      }
    png_write_row(png, out);
  }
}

}  // namespace

int PNGReadWithin(Bmp** page, const char* path, int64_t maxPixels) {
  if (!page || !path) return -1;
  *page = nullptr;
  FILE* file = fopen(path, "rb");
  if (!file) return -1;
  png_byte signature[kSignatureSize];
  if (fread(signature, 1, kSignatureSize, file) != kSignatureSize || png_sig_cmp(signature, 0, kSignatureSize)) {
    fclose(file);
    return -1;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, ReadError, IgnoreWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(png ? &png : nullptr, nullptr, nullptr);
    fclose(file);
    return -1;
  }
  Bmp* volatile bmp = nullptr;
  png_bytep* volatile rows = nullptr;
  uint32_t* volatile row = nullptr;
  RowShrinker* volatile shrinker = nullptr;  // (no object with a destructor lives across the jump)
  if (setjmp(png_jmpbuf(png))) {
    delete shrinker;
    free(row);
    free(rows);
    BmpFree(bmp);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    return -1;
  }
  png_set_read_status_fn(png, ReadProgress);
  png_set_read_user_chunk_fn(png, nullptr, DeclineChunk);
  png_set_user_limits(png, kBmpMaxSide, kBmpMaxSide);
  // The page needs none of the compressed ancillary chunks (colour profile,
  // texts): they are skipped unread, and any other chunk that claims more
  // than kMaxChunkBytes is refused before libpng allocates for it.
  static const png_byte kSkipped[] = {'i', 'C', 'C', 'P', 0, 'z', 'T', 'X', 't', 0,
                                      'i', 'T', 'X', 't', 0, 't', 'E', 'X', 't', 0};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 4);
  png_set_chunk_malloc_max(png, kMaxChunkBytes);
  png_init_io(png, file);
  png_set_sig_bytes(png, kSignatureSize);
  png_read_info(png, info);
  // A picture whose rows the file cannot hold, even at deflate's best ratio,
  // is refused before its page is allocated.
  struct stat st {};
  const uint64_t rawBytes = (uint64_t(png_get_rowbytes(png, info)) + 1) * png_get_image_height(png, info);
  if (fstat(fileno(file), &st) != 0 || rawBytes > kDeflateMaxRatio * uint64_t(st.st_size) + 65536) {
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    return -1;
  }

  // Every layout becomes 8-bit blue, green, red, alpha: the page's own bytes.
  png_set_strip_16(png);
  png_set_packing(png);
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  png_set_bgr(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);

  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  if (png_get_bit_depth(png, info) != 8 || (png_get_color_type(png, info) & PNG_COLOR_MASK_PALETTE) ||
      png_get_channels(png, info) != 4 || png_get_rowbytes(png, info) != size_t(width) * 4)
    png_error(png, "unsupported layout");
  const int k = ShrinkFactor(width, height, maxPixels);
  if (k > 1) {
    // Above the budget: a few rows at a time into the page shrunk by k. An
    // interlaced picture would have to be held whole for that.
    if (passes > 1) {
      Log("PNG error in %s: an interlaced picture of %u x %u pixels is too large to read", path, width, height);
      png_error(png, "interlaced");
    }
    bmp = static_cast<Bmp*>(calloc(1, sizeof(Bmp)));
    row = static_cast<uint32_t*>(malloc(size_t(width) * 4));
    shrinker = new (std::nothrow) RowShrinker;
    if (!bmp || !row || !shrinker || !shrinker->Begin(bmp, width, height, k, true)) png_error(png, "out of memory");
    for (png_uint_32 r = 0; r < height; ++r) {
      png_read_row(png, reinterpret_cast<png_bytep>(row), nullptr);
      shrinker->Add(row);
    }
    png_read_end(png, nullptr);
    delete shrinker;
    free(row);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    *page = bmp;
    return 1;
  }
  bmp = BmpCreate(int(width), int(height), 0);
  rows = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * height));
  if (!bmp || !rows) png_error(png, "out of memory");
  for (png_uint_32 r = 0; r < height; ++r) rows[r] = reinterpret_cast<png_bytep>(BmpGetRow(bmp, int(r)));
  png_read_image(png, rows);
  png_read_end(png, nullptr);

  free(rows);
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(file);
  *page = bmp;
  return 1;
}

int PNGRead(Bmp** page, const char* path) { return PNGReadWithin(page, path, INT64_MAX); }

namespace {

// What goes into a preview: a page bitmap or a packed black-and-white page,
// shrunk by the whole factor c.
struct Preview {
  const Bmp* page;
  const BitPage* bits;
  int width, height, c;
};

// The rows of a packed page shrunk by c: each output pixel's
// three colour bytes are 255 times its block's white pixels divided by the
// block's area, its alpha 255, as WriteShrunkRows gives for the same page as
// pixels.
void WriteShrunkBits(png_structp png, const BitPage* page, int c, uint32_t* whites, uint8_t* out) {
  const int outWidth = page->width / c, outHeight = page->height / c;
  const uint32_t area = uint32_t(c) * uint32_t(c);
  for (int r = 0; r < outHeight; ++r) {
    memset(whites, 0, size_t(outWidth) * sizeof(uint32_t));
    for (int k = 0; k < c; ++k) {
      const uint8_t* row = BitPageRow(page, r * c + k);
      for (int x = 0; x < outWidth; ++x) {
        int black = 0;
        for (int i = x * c; i < x * c + c; ++i) black += (row[i >> 3] >> (7 - (i & 7))) & 1;
        whites[x] += uint32_t(c - black);
      }
    }
    for (int x = 0; x < outWidth; ++x) {
      const uint8_t v = uint8_t(255u * uint64_t(whites[x]) / area);
      out[x * 4] = out[x * 4 + 1] = out[x * 4 + 2] = v;
      out[x * 4 + 3] = 0xFF;
    }
    png_write_row(png, out);
  }
}

// Writes the preview as an 8-bit RGBA PNG; see PNGWrite.
int WritePreview(const char* path, const Preview& preview) {
  const int c = preview.c;
  const int outWidth = preview.width / c, outHeight = preview.height / c;
  const Bmp* page = preview.page;

  FILE* file = fopen(path, "wb");
  if (!file) {
    Log("file write error: can't open <%s>", path);
    return 0;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, WriteError, IgnoreWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  uint32_t* volatile sums = nullptr;
  uint8_t* volatile out = nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    free(sums);
    free(out);
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    fclose(file);
    RemovePartialFile(path);
    return 0;
  }
  png_set_write_status_fn(png, WriteProgress);
  png_init_io(png, file);
  png_set_IHDR(png, info, png_uint_32(outWidth), png_uint_32(outHeight), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_text text{};
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = const_cast<char*>("Software");
  text.text = const_cast<char*>(kPageSoftware);
  text.text_length = strlen(kPageSoftware);
  png_set_text(png, info, &text, 1);
  png_write_info(png, info);
  png_set_bgr(png);

  if (preview.bits) {
    sums = static_cast<uint32_t*>(malloc(size_t(outWidth) * sizeof(uint32_t)));
    out = static_cast<uint8_t*>(malloc(size_t(outWidth) * 4 + 1));
    if (!sums || !out) png_error(png, "out of memory");
    WriteShrunkBits(png, preview.bits, c, sums, out);
  } else if (c == 1) {
    for (int y = 0; y < outHeight; ++y) png_write_row(png, reinterpret_cast<png_const_bytep>(BmpGetRow(page, y)));
  } else {
    sums = static_cast<uint32_t*>(malloc(size_t(page->width) * 4 * sizeof(uint32_t)));
    out = static_cast<uint8_t*>(malloc(size_t(outWidth) * 4 + 1));
    if (!sums || !out) png_error(png, "out of memory");
    if (c <= 257)
      WriteShrunkRows(png, page, c, reinterpret_cast<uint16_t*>(sums), out);
    else
      WriteShrunkRowsWide(png, page, c, sums, out);
  }
  png_write_end(png, info);
  free(sums);
  free(out);
  png_destroy_write_struct(&png, &info);
  if (fclose(file) != 0) {
    Log("file write error: can't write <%s>", path);
    RemovePartialFile(path);
    return 0;
  }
  return 1;
}

}  // namespace

int PNGWrite(const char* path, const Bmp* page, int maxWidth, int maxHeight) {
  if (!page || !page->pixels || !path) return 0;
  return WritePreview(path, Preview{page, nullptr, page->width, page->height,
                                    ShrinkFactor(page->width, page->height, maxWidth, maxHeight)});
}

int PNGWriteBits(const char* path, const BitPage* page, int maxWidth, int maxHeight) {
  if (!page || !page->bits || !path) return 0;
  return WritePreview(path, Preview{nullptr, page, page->width, page->height,
                                    ShrinkFactor(page->width, page->height, maxWidth, maxHeight)});
}
