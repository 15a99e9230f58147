// Console output: the fixed, aligned layouts of everything the agent tells its operator, and
// the message catalogue that translates the keyed messages.
//
// All output goes to standard output, unbuffered, in the order produced; only command-line
// errors go to standard error (the run cycle writes those itself). The `format*` functions
// return one line without its line end so they can be tested; the `log*` functions print.
// Colour sequences are emptied for the whole process when standard output is not a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vela {

struct Colors {
  std::string red = "\x1b[0;31m";
  std::string yellow = "\x1b[1;33m";
  std::string cyan = "\x1b[0;36m";
  std::string reset = "\x1b[0m";
};

// The process's colour sequences.
const Colors& colors();
// Empties the colour sequences unless standard output is a terminal.
void setupColors();
void disableColors();
bool isTerminal();

// Writes text to standard output as it is, unbuffered.
void out(std::string_view text);
void outLine(std::string_view text);

// Catalogue lookup in a display language, with the English fallback; an unknown key is
// returned as it is, so a missing translation shows up as its key.
std::string i18n(std::string_view key, std::string_view language);

void logInfo(std::string_view label, std::string_view text);
void logProgress(std::string_view label, std::string_view text, bool ok, double seconds);
void logWarn(std::string_view label, std::string_view text);
void logError(std::string_view label, std::string_view text);
void printHeader(std::string_view language);

std::string formatSeparator(std::string_view title);
std::string formatPrereqLine(std::string_view text, bool ok, double seconds);
std::string formatInfoLine(std::string_view label, std::string_view text);
std::string formatCollectionLine(int64_t index, int64_t total, std::string_view name, bool ok,
                                 double seconds);
std::string formatCollectionLineND(int64_t index, int64_t total, std::string_view name,
                                   double seconds);
std::string formatBytes(int64_t bytes);

// Reads a boolean environment variable: unset or empty gives the default, "true" in any case
// or exactly "1" gives true, anything else false.
bool getEnvBool(const char* name, bool defaultValue);

}  // namespace vela
