// SqlQuote: the quoted text, put between quotes, always reads back as the value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sqlquote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string q = SqlQuote(in);
  std::string back;
  for (size_t i = 0; i < q.size(); ++i) {
    back += q[i];
    if (q[i] == '\'') {
      if (i + 1 >= q.size() || q[i + 1] != '\'') abort();
      ++i;
    }
  }
  if (back != in) abort();
  return 0;
}
