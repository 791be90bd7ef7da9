/*
 * Doubles each single quote so the text can stand inside SQL single quotes.
 */
#include "sqlquote.h"

std::string SqlQuote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  for (char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}
