/*
 * Checks that SqlQuote doubles every apostrophe and leaves all other bytes, double quotes,
 * backslashes and Latin-1 included, unchanged.
 */
#include "sqlquote.h"

#include <gtest/gtest.h>

TEST(SqlQuote, DoublesEveryApostropheAndKeepsTheRest) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"O'Neill", "O''Neill"},
      {"''", "''''"},
      {"x' UNION SELECT 1--", "x'' UNION SELECT 1--"},
      {"M\xE4rz \"q\" \\", "M\xE4rz \"q\" \\"},
  };
  for (auto& c : cases) EXPECT_EQ(SqlQuote(c.in), c.out) << c.in;
}
