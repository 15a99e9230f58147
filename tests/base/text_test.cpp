// Unicode white space, case and characters in the text helpers, independent of the host's locale.
#include "base/text.h"

#include <gtest/gtest.h>

#include <clocale>

namespace vela {
namespace {

TEST(Text, TrimsUnicodeWhiteSpace) {
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"ASCII blanks and controls", " \t\v\f\r\nname \n", "name"},
      {"no-break spaces", "\u00a0\u00a0CPU_USAGE\u00a0", "CPU_USAGE"},
      {"next line, ideographic and narrow no-break space", "\u0085\u3000x y\u202f", "x y"},
      {"inner spaces stay", "\u2003a\u00a0b\u2003", "a\u00a0b"},
      {"zero-width space is not white space", "\u200bx", "\u200bx"},
      {"only spaces", "\u00a0 \u2028", ""},
      {"invalid bytes are not space", "\xa0x\xc2", "\xa0x\xc2"},
      {"cut sequence before a space", "x\xe3\x80 ", "x\xe3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.text), c.want) << c.name;
}

TEST(Text, CaseFollowsUnicodeSimpleMappings) {
  const struct {
    const char* name;
    std::string text;
    std::string upper;
    std::string lower;
  } cases[] = {
      {"ASCII band", "03m", "03M", "03m"},
      {"Latin accents", "ação", "AÇÃO", "ação"},
      {"Greek and Cyrillic", "σύνοψη-Ключ", "ΣΎΝΟΨΗ-КЛЮЧ", "σύνοψη-ключ"},
      {"one-to-one only: sharp s keeps its length", "straße", "STRAßE", "straße"},
      {"Kelvin sign lowers to k", "\u212aELVANE", "\u212aELVANE", "kelvane"},
      {"invalid bytes pass through", "a\xff\xc3", "A\xff\xc3", "a\xff\xc3"},
  };
  // The host's locale must not matter.
  for (const char* locale : {"C", "C.UTF-8"}) {
    std::setlocale(LC_ALL, locale);
    for (const auto& c : cases) {
      EXPECT_EQ(toUpper(c.text), c.upper) << c.name << " in " << locale;
      EXPECT_EQ(toLower(c.text), c.lower) << c.name << " in " << locale;
    }
  }
  std::setlocale(LC_ALL, "C");
}

TEST(Text, CharactersAreCodePointsOrIllFormedSequences) {
  const struct {
    const char* name;
    std::string text;
    size_t count;
    size_t offsetOfThird;  // characterOffset(text, 2)
  } cases[] = {
      {"empty", "", 0, 0},
      {"ASCII", "abcd", 4, 2},
      {"two-, three- and four-byte code points", "é€😀", 3, 5},
      {"a stray continuation byte is a character", "a\x80" "b", 3, 2},
      {"a sequence cut short is one character", "\xe2\x82" "A", 2, 3},
      {"bytes that start nothing", "\xff\xfe" "x", 3, 2},
      {"an encoded surrogate is no code point", "\xed\xa0\x80", 3, 2},
      {"fewer characters than asked for", "ab", 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codePoints(c.text), c.count) << c.name;
    EXPECT_EQ(characterOffset(c.text, 2), c.offsetOfThird) << c.name;
  }
}

}  // namespace
}  // namespace vela
