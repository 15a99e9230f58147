// What the fuzz targets share: the checks they make on a parser's output and the ways they cut
// one fuzz input into the pieces a parser takes.
//
// A failed check prints what broke and aborts, which libFuzzer records as a crash and keeps the
// input that caused it.
#pragma once

#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace vela::fuzz {

[[noreturn]] inline void failCheck(const char* what, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %s\n  value: \"%.*s\"\n", what,
               static_cast<int>(std::min<size_t>(detail.size(), 400)), detail.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) failCheck(what, detail);
}

// The agent's console goes to standard output; the targets keep it quiet so that the fuzzer's
// own report stays readable and each run does not pay for the terminal.
inline void silenceStandardOutput() {
  int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

inline bool validUtf8(std::string_view text) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

inline size_t countOf(std::string_view text, char c) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

// One line of a payload: no line break of any kind inside.
inline void checkOneLine(std::string_view line, const char* what) {
  check(line.find('\n') == std::string_view::npos && line.find('\r') == std::string_view::npos,
        what, line);
}

// A collector's line with exactly `fields` fields. Line breaks are left to the payload framing,
// which turns them into blanks.
inline void checkFields(std::string_view line, size_t fields, const char* what) {
  check(countOf(line, '|') + 1 == fields, what, line);
}

// The input with every "|" replaced by a byte it does not hold otherwise: same words, same
// blanks, same line breaks, but no field separator. A parser that keeps outside text inside its
// fields gives lines of the same shape for both. The byte is one that no parser gives a meaning
// (no blank, digit, sign or punctuation of the formats), and one absent from the input, so that
// the twin does not merge two words that differ.
inline std::string withoutBars(std::string_view text) {
  static constexpr std::string_view kCandidates =
      "_~^`@!?&$\x01\x02\x03\x04\x05\x06\x07\x08\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19";
  char replacement = '_';
  for (char c : kCandidates) {
    if (text.find(c) == std::string_view::npos) {
      replacement = c;
      break;
    }
  }
  std::string twin(text);
  std::replace(twin.begin(), twin.end(), '|', replacement);
  return twin;
}

// Checks that a "|" in the outside text never adds a field nor a line: `parse` of the input and
// of its bar-free twin give the same number of lines with the same number of fields each.
template <typename Lines>
void checkSameShape(const Lines& withBars, const Lines& twin, const char* what) {
  check(withBars.size() == twin.size(), what, "line count differs from the bar-free input");
  for (size_t i = 0; i < withBars.size(); ++i) {
    check(countOf(withBars[i], '|') == countOf(twin[i], '|'), what, withBars[i]);
  }
}

inline void checkSameShape(const std::string& withBars, const std::string& twin,
                           const char* what) {
  checkSameShape(std::vector<std::string>{withBars}, std::vector<std::string>{twin}, what);
}

// A scratch directory for targets whose parsers read files, in memory when /dev/shm exists.
inline const std::string& scratchDir(const char* target) {
  static const std::string dir = [target] {
    std::string pattern = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/") +
                          std::string(target) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

// Writes `content` to `path`, replacing it; aborts when it cannot, since every later check
// would be about the wrong file.
inline void writeScratchFile(const std::string& path, std::string_view content) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), file) != content.size()) {
    std::abort();
  }
  if (std::fclose(file) != 0) std::abort();
}

// The input cut at NUL bytes: the pieces of a multi-part input (several files, an argument
// vector). Missing pieces are empty.
inline std::vector<std::string_view> pieces(const uint8_t* data, size_t size, size_t count) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    size_t nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  out.push_back(text);
  out.resize(count);
  return out;
}

// One fuzz input read as outside text, with its twin without "|" and whether it is valid UTF-8.
struct OutsideInput {
  OutsideInput(const uint8_t* data, size_t size)
      : text(reinterpret_cast<const char*>(data), size),
        twin(withoutBars(text)),
        utf8(validUtf8(text)) {}

  // A parser of the whole input into one line: the same shape with and without "|", and valid
  // UTF-8 out of valid UTF-8 in.
  template <typename Parse>
  std::string checkLine(Parse parse, const char* what) const {
    std::string out = parse(text);
    checkSameShape(out, parse(twin), what);
    if (utf8) check(validUtf8(out), what, out);
    return out;
  }

  std::string_view text;
  std::string twin;
  bool utf8;
};

// A runner that starts nothing and answers every program with the fuzz input.
class CannedRunner : public ProcessRunner {
 public:
  explicit CannedRunner(std::string_view out) : out_(out) {}
  Result<ProcessOutput> run(const std::vector<std::string>&, const ProcessOptions&) override {
    ProcessOutput output;
    output.out = std::string(out_);
    return output;
  }

 private:
  std::string_view out_;
};

}  // namespace vela::fuzz
