/*
 * Formats the agent's console lines and writes them to standard output. The log functions and
 * printHeader build a complete text and pass it to out, directly or through outLine, while the
 * format functions only return strings. Colours live in one shared object that setupColors blanks
 * when output is not a terminal, so it must run before the first coloured line.
 */
#include "common/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/run_context.h"
#include "base/text.h"

namespace vela {

namespace {

Colors& mutableColors() {
  static Colors c;
  return c;
}

constexpr size_t kPrereqWidth = 50;
constexpr size_t kInfoWidth = 15;
constexpr size_t kNameWidth = 40;
constexpr size_t kDurationWidth = 9;

// Keeps the first `maxBytes - 3` bytes and appends "..." when the text is longer than maxBytes.
// The cut is byte-wise on purpose: a cut inside a multi-byte character leaves its broken bytes.
std::string cutBytes(std::string_view text, size_t maxBytes) {
  // maxBytes must be at least 3, or the subtraction below would wrap around.
  if (text.size() <= maxBytes) return std::string(text);
  return std::string(text.substr(0, maxBytes - 3)) + "...";
}

std::string duration(double seconds) { return sprintf("(%.3fs)", seconds); }

}  // namespace

const Colors& colors() { return mutableColors(); }

// Overwrites the shared object in place, so references already obtained from colors() see the
// empty strings too.
void disableColors() { mutableColors() = Colors{"", "", "", ""}; }

bool isTerminal() {
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

void setupColors() {
  if (!isTerminal()) disableColors();
}

void out(std::string_view text) {
  // Unbuffered on purpose: lines must reach the operator (and a pipe) in the order produced,
  // interleaved correctly with the output of the programs the agent starts.
  std::fflush(stdout);
  // write may accept only part of the text, so the loop continues from the first unsent byte. An
  // error ends it silently, as the caller gets no status.
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void outLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  out(line);
}

std::string formatInfoLine(std::string_view label, std::string_view text) {
  std::string cut = cutBytes(label, 15);
  // Wide glyphs take more than one column; the layout pads more for them so the texts of
  // successive lines start near the same column on a terminal.
  size_t width = kInfoWidth;
  for (size_t i = 0; i < cut.size();) {
    auto c = static_cast<unsigned char>(cut[i]);
    // The lead byte gives the length of the UTF-8 sequence: this test matches four-byte characters
    // such as 📊, which add two to the width.
    if ((c >> 3) == 0x1E) {
      width += 2;
      i += 4;
    } else if ((c >> 4) == 0xE) {
      unsigned cp = (c & 0x0Fu) << 12;
      // The cut may have removed the continuation bytes, so they are read only when present.
      if (i + 2 < cut.size()) {
        cp |= (static_cast<unsigned char>(cut[i + 1]) & 0x3Fu) << 6;
        cp |= static_cast<unsigned char>(cut[i + 2]) & 0x3Fu;
      }
      if (cp > 0x2000) width += 1;
      i += 3;
    } else if ((c >> 5) == 0x6) {
      i += 2;
    } else {
      i += 1;
    }
  }
  return padRight(cut, width) + " " + std::string(text);
}

void logInfo(std::string_view label, std::string_view text) {
  if (startsWith(label, "📊")) {
    outLine(formatInfoLine(label, text));
  } else {
    outLine(std::string(label) + ": " + std::string(text));
  }
}

std::string formatPrereqLine(std::string_view text, bool ok, double seconds) {
  return padRight(cutBytes(text, kPrereqWidth), kPrereqWidth) + " " + (ok ? "✅ OK" : "❌ ERRO") +
         " " + padLeft(duration(seconds), kDurationWidth);
}

void logProgress(std::string_view label, std::string_view text, bool ok, double seconds) {
  outLine(formatPrereqLine(std::string(label) + ": " + std::string(text), ok, seconds));
}

void logWarn(std::string_view label, std::string_view text) {
  const auto& c = colors();
  outLine(c.yellow + "[WARN]" + c.reset + " " + std::string(label) + ": " + std::string(text));
}

void logError(std::string_view label, std::string_view text) {
  const auto& c = colors();
  outLine(c.red + "[ERROR]" + c.reset + " " + std::string(label) + ": " + std::string(text));
}

std::string formatSeparator(std::string_view title) {
  if (title.empty()) return std::string(100, '=');
  // The title, one space and the fill make 100 bytes: a 10-byte title gets 89 signs. From 99 bytes
  // on there is no fill.
  size_t fill = title.size() < 99 ? 99 - title.size() : 0;
  return std::string(title) + " " + std::string(fill, '=');
}

namespace {

std::string collectionLine(int64_t index, int64_t total, std::string_view name,
                           std::string_view mark, double seconds) {
  std::string counter = sprintf("[%03lld/%03lld]", static_cast<long long>(index),
                                static_cast<long long>(total));
  // The dots are added before the cut, so a 38-byte name loses its last byte and still ends in
  // "...".
  std::string shown = cutBytes(std::string(name) + "...", kNameWidth);
  return padRight(counter, 9) + " " + padRight(shown, kNameWidth) + " " + std::string(mark) + " " +
         padLeft(duration(seconds), kDurationWidth);
}

}  // namespace

std::string formatCollectionLine(int64_t index, int64_t total, std::string_view name, bool ok,
                                 double seconds) {
  return collectionLine(index, total, name, ok ? "✅ OK  " : "❌ ERRO", seconds);
}

std::string formatCollectionLineND(int64_t index, int64_t total, std::string_view name,
                                   double seconds) {
  return collectionLine(index, total, name, "⚫ N/D ", seconds);
}

void printHeader(std::string_view language) {
  const auto& c = colors();
  std::string banner = "\nStarting " + std::string(90, '=');
  banner += "\n" + c.cyan + std::string(9, ' ');
  // The translated text is itself the format string, so each translation must keep a placeholder
  // that fits kVersion.
  banner += sprintf(i18n("header_product", language).c_str(), kVersion);
  banner += "\n" + std::string(9, ' ') + i18n("header_copyright", language) + c.reset + "\n";
  banner += std::string(99, '=') + "\n";
  out(banner);
}

std::string formatBytes(int64_t bytes) {
  if (bytes < 1024) return sprintf("%lld B", static_cast<long long>(bytes));
  static const char units[] = "KMGTPE";
  int divisions = 0;
  // Counts the divisions beyond the first: 1048576 starts with q = 1024, gives one, and prints
  // "1.00 MB". The limit of 5 keeps the index inside units.
  for (int64_t q = bytes / 1024; q > 1023 && divisions < 5; q /= 1024) ++divisions;
  double value = static_cast<double>(bytes);
  for (int i = 0; i <= divisions; ++i) value /= 1024.0;
  return sprintf("%.2f %cB", value, units[divisions]);
}

bool getEnvBool(const char* name, bool defaultValue) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset.
  if (value == nullptr || *value == '\0') return defaultValue;
  std::string v = value;
  // Any other text, "yes" included, gives false even when the default is true.
  return toLower(v) == "true" || v == "1";
}

}  // namespace vela
