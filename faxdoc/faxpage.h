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
