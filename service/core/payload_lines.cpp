/*
 * Repairs a payload's text, then walks it once, line by line, into header, footer and metric
 * records. Records whose duration is still unknown form an open run, from `openFrom` to the end of
 * `content.lines`, and share one tag. A duration line closes the run as one output; a change of
 * tag or the end of the text closes it with one output per line.
 */
#include "service/core/payload_lines.h"

#include <algorithm>
#include <cstdlib>

#include "base/text.h"

namespace vela::central {

namespace {

// Only the characters are checked, not the number's form: "12.5" and "-1" pass, "-" alone does
// not.
bool isDurationOnly(std::string_view line) {
  if (line.empty()) return false;
  bool digit = false;
  for (char c : line) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.' && c != '-') {
      return false;
    }
  }
  return digit;
}

}  // namespace

std::string repairUtf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    unsigned cp = 0;
    if (c > 0 && c < 0x80) {
      // A run of ASCII is appended whole: most payloads are nothing else.
      size_t end = i + 1;
      while (end < text.size() && text[end] > 0) ++end;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    // NUL, a stray continuation byte and a lead byte of 0xF8 or more all leave `len` at 0, which
    // marks them invalid.
    if (c == 0) {
      len = 0;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    }
    bool valid = len != 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) {
        valid = false;
      } else {
        // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0xE9.
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    // Overlong forms, surrogates and code points past U+10FFFF are invalid too.
    if (valid && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
                  (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                  (cp >= 0xD800 && cp <= 0xDFFF))) {
      valid = false;
    }
    if (valid) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      // Only one byte is skipped, so a good character after a broken sequence survives: E2 82 41
      // becomes two U+FFFD and "A".
      ++i;
    }
  }
  return out;
}

Checked<PayloadContent> parsePayload(std::string_view raw, const PayloadLimits& limits) {
  // Repair comes first, so the line limit below counts a replaced byte as three.
  const std::string text = repairUtf8(raw);
  if (text.empty() || text.front() != '#') return reject(400, "payload has no header line");
  PayloadContent content;
  content.lines.reserve(
      std::min(limits.maxLines, static_cast<size_t>(std::count(text.begin(), text.end(), '\n'))));
  int number = 0;
  int outputs = 0;
  // Lines of the current collector output whose duration is not known yet.
  size_t openFrom = 0;
  // Gives each open line an output number of its own and leaves its duration unset.
  auto closeEachAlone = [&] {
    for (size_t k = openFrom; k < content.lines.size(); ++k) content.lines[k].output = outputs++;
    openFrom = content.lines.size();
  };
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // A final newline starts no further line, since `start` then equals the text's size.
    start = end + 1;
    if (static_cast<size_t>(++number) > limits.maxLines) return reject(413, "payload has too many lines");
    if (line.size() > limits.maxLineBytes) return reject(413, "payload line too long");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (number == 1) {
      content.header = std::string(line.substr(1));
      continue;
    }
    // Neither a footer nor a blank line closes the open run, though both count towards `number`.
    if (startsWith(line, "#F")) {
      content.footer = std::string(line.substr(1));
      continue;
    }
    if (line.empty()) continue;
    if (isDurationOnly(line)) {
      // The lines before it, all of one tag, are one output with this duration.
      if (openFrom < content.lines.size()) {
        // For a|1, a|2, 0.5, b|3, b|4 both "a" lines get output 0 with duration 0.5; the "b" lines
        // later get 1 and 2.
        for (size_t k = openFrom; k < content.lines.size(); ++k) {
          content.lines[k].output = outputs;
          content.lines[k].duration = std::string(line);
        }
        ++outputs;
        openFrom = content.lines.size();
      }
      continue;
    }
    MetricLine record;
    record.lineNumber = number;
    const size_t bar = line.find('|');
    // Without a bar the whole line is the tag and `fields` stays empty.
    record.metric = std::string(line.substr(0, bar));
    if (bar != std::string_view::npos) record.fields = split(line.substr(bar + 1), '|');
    // Another tag: the open lines had no duration line, so each ended in its own duration.
    if (openFrom < content.lines.size() && content.lines[openFrom].metric != record.metric) closeEachAlone();
    // Added only after the old run is closed, or this record would be numbered with it.
    content.lines.push_back(std::move(record));
  }
  // The last run has no following line to close it.
  closeEachAlone();
  content.lineCount = number;
  return content;
}

}  // namespace vela::central
