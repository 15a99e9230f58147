/*
 * Copies outside text with the bytes that structure a payload record turned into blanks, and
 * shortens UTF-8 text without splitting a character.
 */
#include "collect/outside_text.h"

#include "base/text.h"

namespace vela {

namespace {

std::string replaceBytes(std::string_view text, std::string_view bytes) {
  std::string out(text);
  for (auto& c : out) {
    if (bytes.find(c) != std::string_view::npos) c = ' ';
  }
  return out;
}

}  // namespace

std::string flattenLineBreaks(std::string_view text) { return replaceBytes(text, "\n\r"); }

std::string flattenField(std::string_view text) { return replaceBytes(text, "\n\r|"); }

std::vector<std::string> outsideFields(std::string_view text) {
  auto words = fields(text);
  for (auto& word : words) word = flattenField(word);
  return words;
}

std::string_view cutAtCharBoundary(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = 0;
  // With maxBytes 4 and "abcéd", end moves through 1, 2 and 3; the next step would reach 5, so
  // "abc" remains.
  for (size_t next; (next = nextCharacter(text, end)) <= maxBytes;) end = next;
  return text.substr(0, end);
}

}  // namespace vela
