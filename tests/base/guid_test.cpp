/*
 * Tests the text form of a Guid and the making of new ones. GuidToText and GuidToTextW write 36
 * lowercase hex characters with dashes and return 36 when the buffer holds the text and its
 * terminator; otherwise they return -1 with the text cut but still terminated. New guids must
 * match the random version 4 layout and not repeat in 100 draws.
 */
#include "guid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace {
const Guid kSample = {0x123ABCD, 0x45EF, 0x6789, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11}};
}

TEST(GuidText, FixedForm) {
  char buf[128];
  EXPECT_EQ(GuidToText(buf, sizeof buf, &kSample), 36);
  EXPECT_STREQ(buf, "0123abcd-45ef-6789-0a0b-0c0d0e0f1011");
  // Size 37 fits the 36 characters plus the zero; each smaller size keeps size minus one
  // characters, down to an empty string at size 1.
  struct Cut {
    size_t size;
    int result;
    const char* text;
  } cuts[] = {{37, 36, "0123abcd-45ef-6789-0a0b-0c0d0e0f1011"},
              {36, -1, "0123abcd-45ef-6789-0a0b-0c0d0e0f101"},
              {20, -1, "0123abcd-45ef-6789-"},
              {1, -1, ""}};
  for (const Cut& c : cuts) {
    EXPECT_EQ(GuidToText(buf, c.size, &kSample), c.result) << c.size;
    EXPECT_STREQ(buf, c.text);
  }
  char16_t w[40];
  EXPECT_EQ(GuidToTextW(w, 40, &kSample), 36);
  EXPECT_EQ(std::u16string(w), u"0123abcd-45ef-6789-0a0b-0c0d0e0f1011");
  EXPECT_EQ(GuidToTextW(w, 20, &kSample), -1);
  EXPECT_EQ(std::u16string(w), u"0123abcd-45ef-6789-");
}

TEST(GuidText, NewGuidsAreRandomVersion4) {
  // The third group starts with the version digit 4, and the fourth with one of 8, 9, a or b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    char buf[40];
    NewGuidText(buf, sizeof buf);
    EXPECT_TRUE(std::regex_match(buf, form)) << buf;
    seen.insert(buf);
  }
  EXPECT_EQ(seen.size(), 100u);
  char16_t w[37];
  NewGuidTextW(w, 37);
  std::string narrow(w, w + 36);
  EXPECT_TRUE(std::regex_match(narrow, form)) << narrow;
  Guid g;
  // CreateGuid returns 0 on success.
  EXPECT_EQ(CreateGuid(&g), 0);
}
