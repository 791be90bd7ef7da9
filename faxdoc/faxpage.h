// The fax page every document is fitted to, and the budget of a document
// from outside (see the README): more pages than any real fax or document to
// send is refused, and a page larger than a letter or A4 sheet scanned at 300
// dpi is read shrunk, so that memory does not grow with what a file claims.
#pragma once
#include <cstdint>

constexpr int kFaxWidth = 1728;
constexpr int kFaxHeight = 2338;
constexpr int kFaxMaxPages = 1000;
constexpr int64_t kFaxMaxPagePixels = 9000000;
// The pixels a document's pages may hold together: every pixel is decoded,
// shrunk or not, so this bounds the time a document takes (at worst, pages
// of 32768 x 32768 pixels, some twenty seconds). 1000 letter pages scanned
// at 400 dpi fit.
constexpr int64_t kFaxMaxDocumentPixels = int64_t(16) << 30;
