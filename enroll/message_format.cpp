/*
 * Walks the format once from left to right, so a percent sign inside an inserted value is not
 * taken for a placeholder.
 */
#include "enroll/message_format.h"

#include <cctype>

#include "base/text.h"

namespace vela {

std::string fillMessage(std::string_view format, std::initializer_list<std::string> values) {
  std::string text;
  auto next = values.begin();
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      text += format[i++];
      continue;
    }
    if (format[i + 1] == '%') {
      text += '%';
      i += 2;
      continue;
    }
    size_t j = i + 1;
    bool left = j < format.size() && format[j] == '-';
    if (left) ++j;
    size_t width = 0;
    while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) {
      width = width * 10 + static_cast<size_t>(format[j++] - '0');
    }
    if (j < format.size() && format[j] == '.') {
      ++j;
      while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) ++j;
    }
    // Only the percent sign is copied here and i moves by one. The rest then passes as plain text,
    // so "%-5s" with no value left comes out unchanged, and an unknown letter uses up no value.
    if (j >= format.size() || std::string_view("svdfq").find(format[j]) == std::string_view::npos ||
        next == values.end()) {
      text += format[i++];
      continue;
    }
    const std::string& value = *next++;
    text += left ? padRight(value, width) : padLeft(value, width);
    i = j + 1;
  }
  return text;
}

}  // namespace vela
