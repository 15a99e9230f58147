// Cutting outside text to a byte budget without leaving half a character.
#include "collect/outside_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vela {
namespace {

// Budgets count bytes: "é" takes two and the emoji four. So "aé" cut at 2 would split "é" and
// gives "a", while a budget of 3 holds nothing of the emoji. Malformed bytes are kept when they
// fit.
TEST(OutsideText, CutEndsOnACharacterBoundary) {
  const struct {
    const char* name;
    std::string text;
    size_t maxBytes;
    std::string want;
  } cases[] = {
      {"fits", "abc", 5, "abc"},
      {"ASCII", "abcdef", 3, "abc"},
      {"inside a two-byte character", "aé", 2, "a"},
      {"just after a character", "aéb", 3, "aé"},
      {"inside the first character", "😀x", 3, ""},
      {"stray continuation bytes are characters of their own", "a\x80\x80", 2, "a\x80"},
      {"a sequence cut short in the text", "a\xe2\x82" "b", 3, "a\xe2\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(cutAtCharBoundary(c.text, c.maxBytes), c.want) << c.name;
}

}  // namespace
}  // namespace vela
