// Small text helpers shared by the whole agent.
//
// Widths in the agent's console layouts count Unicode code points, not bytes and not display
// columns; printf counts bytes, so padding goes through `padRight`/`padLeft` instead of "%-Ns".
// `sprintf` is a printf into a std::string for the formats whose widths are plain ASCII.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vela {

// printf into a string.
std::string sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Characters of UTF-8 text: a code point of well-formed UTF-8, or a byte sequence that is not
// one (a stray continuation byte, a sequence cut short), counted as a character of its own.
// The byte offset just past the character that starts at byte `at`.
size_t nextCharacter(std::string_view text, size_t at);
// The byte offset of the character with index `n`, or the text's size when it has fewer.
size_t characterOffset(std::string_view text, size_t n);
// Number of characters (code points) in UTF-8 text.
size_t codePoints(std::string_view text);
// Pads on the right (left-aligned) or the left (right-aligned) with spaces to `width` code points.
std::string padRight(std::string_view text, size_t width);
std::string padLeft(std::string_view text, size_t width);

// Unicode rules, the same on every host whatever its locale: white space is the Unicode
// White_Space property (so a no-break space is trimmed), and case follows the simple one-to-one
// case mappings of the Unicode character database. Bytes that are not valid UTF-8 are neither
// space nor cased and pass through unchanged.
std::string_view trimSpace(std::string_view text);
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
std::vector<std::string> split(std::string_view text, char separator);
// Splits at runs of white space, dropping empty fields (like awk's default splitting).
std::vector<std::string> fields(std::string_view text);
// Splits at line feeds, drops lines that are empty after trimming, keeps the others as they are.
std::vector<std::string> nonEmptyLines(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
std::string replaceFirst(std::string_view text, std::string_view from, std::string_view to);
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// A list written as "[a b c]", the way operators see lists in messages.
std::string listText(const std::vector<std::string>& items);
// Text in double quotes with backslash escapes.
std::string quoted(std::string_view text);

std::string hexLower(const unsigned char* bytes, size_t n);

}  // namespace vela
