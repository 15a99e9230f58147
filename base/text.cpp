/*
 * Builds and takes apart UTF-8 text for console lines and parsing. Character counting and padding
 * rest on nextCharacter, which steps over one character, well-formed or not, so bad bytes still
 * move the walk forward. Trimming and case mapping decode with ICU directly, while splitting,
 * replacing and quoting work on bytes. The functions share no mutable state; trimSpace alone
 * returns a view, valid only while the caller's text lives, and the other text results are new
 * strings.
 */
#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>

namespace vela {

std::string sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so a second pass needs its own copy, taken beforehand.
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string out;
  if (n < 0) {
    va_end(copy);
    return out;
  }
  // n leaves out the terminating NUL: 255 bytes still fit in the buffer, while 256 take the second
  // pass.
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    // vsnprintf also writes a NUL, so the string is one byte longer for the call and then cut
    // back.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, copy);
    out.resize(static_cast<size_t>(n));
  }
  va_end(copy);
  return out;
}

// `at` must be below text.size(), because U8_NEXT reads a byte before checking the end; the loops
// below test this first. Offsets pass through int32_t, which limits the text to under 2 GiB.
size_t nextCharacter(std::string_view text, size_t at) {
  // ICU takes an ill-formed sequence up to the byte where it stops being valid, as a decoder
  // that shows U+FFFD for it does.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto i = static_cast<int32_t>(at);
  [[maybe_unused]] UChar32 c;
  U8_NEXT(s, i, static_cast<int32_t>(text.size()), c);
  return static_cast<size_t>(i);
}

size_t characterOffset(std::string_view text, size_t n) {
  size_t at = 0;
  for (size_t seen = 0; seen < n && at < text.size(); ++seen) at = nextCharacter(text, at);
  return at;
}

size_t codePoints(std::string_view text) {
  size_t count = 0;
  for (size_t at = 0; at < text.size(); at = nextCharacter(text, at)) ++count;
  return count;
}

// Text already wide enough is returned whole, never cut. "né" is 3 bytes but 2 code points, so
// width 4 adds two spaces.
std::string padRight(std::string_view text, size_t width) {
  std::string out(text);
  size_t n = codePoints(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string padLeft(std::string_view text, size_t width) {
  size_t n = codePoints(text);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out.append(text);
  return out;
}

// ICU's character properties are compiled into the library, not loaded from locale data, so
// these answers do not depend on the host.
namespace {

// ICU's decoding macros give a negative value for ill-formed bytes, which therefore stop a trim.
bool isUnicodeSpace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Maps every well-formed code point of `text` through `map`, ASCII without a table look-up.
std::string mapCase(std::string_view text, char (*ascii)(char), UChar32 (*map)(UChar32)) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    if (s[i] < 0x80) {
      out += ascii(static_cast<char>(s[i++]));
      continue;
    }
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    // The mapped character may need a different number of bytes than the original, so it is
    // encoded afresh instead of overwritten in place.
    uint8_t encoded[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(encoded, n, map(c));
    out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t b = 0, e = static_cast<int32_t>(text.size());
  while (b < e) {
    int32_t next = b;
    UChar32 c;
    U8_NEXT(s, next, e, c);
    if (!isUnicodeSpace(c)) break;
    b = next;
  }
  // For text that is all white space the first loop has already brought b up to e, so this one is
  // skipped and the result is empty.
  while (e > b) {
    int32_t prev = e;
    UChar32 c;
    U8_PREV(s, b, prev, c);
    if (!isUnicodeSpace(c)) break;
    e = prev;
  }
  return text.substr(static_cast<size_t>(b), static_cast<size_t>(e - b));
}

std::string toLower(std::string_view text) {
  return mapCase(
      text, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; },
      u_tolower);
}

std::string toUpper(std::string_view text) {
  return mapCase(
      text, [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; },
      u_toupper);
}

// Keeps empty parts, so n separators give n + 1 parts: "a,,b" gives "a", "" and "b", and empty
// text gives one empty part.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  // Sized once: the service splits every line of every payload, and growing the vector step by
  // step was a good part of its allocations.
  parts.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), separator)) + 1);
  size_t start = 0;
  while (true) {
    size_t pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Trailing white space leaves start at the end of the text, and this test keeps it from adding
    // an empty field.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  for (auto& line : split(trimSpace(text), '\n')) {
    if (!trimSpace(line).empty()) out.push_back(std::move(line));
  }
  return out;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The size test must come first, since the unsigned subtraction would wrap for a suffix longer
  // than the text.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string replaceFirst(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  if (from.empty()) return out;
  size_t pos = out.find(from);
  if (pos != std::string::npos) out.replace(pos, from.size(), to);
  return out;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position without advancing start, so the loop would never
  // end.
  if (from.empty()) return std::string(text);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(text.substr(start, pos - start)).append(to);
    // The search goes on in the source after the match, so inserted text is not searched again:
    // replacing "aa" by "b" in "aaa" gives "ba".
    start = pos + from.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

std::string listText(const std::vector<std::string>& items) { return "[" + join(items, " ") + "]"; }

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they would
        // be escaped as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += sprintf("\\x%02x", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string hexLower(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, so the byte 0xAF becomes "af".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace vela
