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
// shrunk or not, so this bounds the time a document takes (some ten seconds
// of decoding). 1000 pages of a letter page scanned at 400 dpi.
constexpr int64_t kFaxMaxDocumentPixels = int64_t(16) << 30;
