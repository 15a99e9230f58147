#include "enroll/region_select.h"

#include <optional>

#include "common/console.h"
#include "base/text.h"
#include "enroll/settings_file.h"

namespace vela {

namespace {

constexpr const char* kPrompt = "  Region [1]: ";
// The longest answer line read; the menu's answers are a few characters.
constexpr size_t kMaxAnswerBytes = 4096;

// One line of input without its line end; at end of input, what was read before it. Nothing
// when the line runs past kMaxAnswerBytes: no operator types that, and a source without line
// ends (/dev/zero, say) would otherwise be read without end.
std::optional<std::string> readAnswer(std::istream& in) {
  std::string line;
  for (int c; (c = in.get()) != std::char_traits<char>::eof() && c != '\n';) {
    if (line.size() == kMaxAnswerBytes) return std::nullopt;
    line += static_cast<char>(c);
  }
  return line;
}

// The menu's answer, or empty when the answer cannot be used.
std::string menuAnswer(std::string_view answer) {
  if (answer.empty() || answer == "1" || answer == "au" || answer == "AU") return "au";
  if (answer == "2" || answer == "br" || answer == "BR") return "br";
  if (answer == "4" || answer == "eu" || answer == "EU") return "eu";
  return "";
}

std::string runMenu(std::string_view preset, std::istream& in) {
  if (!preset.empty()) {
    out("[WARN] Region '" + std::string(preset) + "' not recognized. Valid: br, au, ca, eu\n");
  }
  out("\n  First run — select your region:\n\n"
      "  1. (AU) Australia ← available\n"
      "  2. (BR) Brazil    ← available\n"
      "  3. (CA) Canada    ← early access\n"
      "  4. (EU) Europe    ← available\n"
      "\n");
  out(kPrompt);
  for (;;) {
    // At end of input the next round reads nothing at all, which is the default answer, and an
    // over-long line counts as the end of input: the loop always ends.
    auto line = readAnswer(in);
    if (!line) return "au";
    std::string answer(trimSpace(*line));
    if (std::string code = menuAnswer(answer); !code.empty()) return code;
    if (answer == "3" || answer == "ca" || answer == "CA") {
      out("  [WARN] Canada (CA) not yet available — coming soon.\n");
    } else {
      out("  [WARN] Invalid selection: '" + answer + "'. Use 1-4.\n");
    }
    out(kPrompt);
  }
}

}  // namespace

std::string selectRegion(std::string_view preset, const RegionCatalogue& catalogue,
                         std::istream& in) {
  std::string code = toLower(trimSpace(preset));
  if (!code.empty() && catalogue.contains(code)) return code;
  return runMenu(preset, in);
}

std::string resolveRegionEarly(RunContext& ctx, std::string_view regionFlag,
                               const std::string& settingsPath, const RegionCatalogue& catalogue,
                               std::istream& in) {
  if (!regionFlag.empty()) {
    ctx.regionKnown = true;
    return selectRegion(regionFlag, catalogue, in);
  }
  // Taken as written: the settings check brings an odd value to one of the four codes later.
  if (std::string region = readRegionFromTOML(settingsPath); !region.empty()) {
    ctx.regionKnown = true;
    return region;
  }
  if (IDFile id = readIDFile(idFilePathFor(settingsPath)); !id.region.empty()) {
    ctx.regionKnown = true;
    return id.region;
  }
  return "br";
}

std::string firstRunRegionChoice(const std::string& settingsPath, const RegionCatalogue& catalogue,
                                 std::istream& in) {
  IDFile id = readIDFile(idFilePathFor(settingsPath));
  std::string region;
  if (!id.serverID.empty()) {
    region = id.region;
    if (region.empty()) region = regionFromServerID(id.serverID).value_or("");
  }
  if (region.empty()) return selectRegion("", catalogue, in);
  out("Region detected from server ID: " + region + "\n");
  return selectRegion(region, catalogue, in);
}

bool settleFirstRunRegion(RunContext& ctx, bool regionFlagGiven, const std::string& settingsPath,
                          const RegionCatalogue& catalogue, std::istream& in) {
  // A -region value was validated once already by the early resolution; it stands.
  if (regionFlagGiven || !settingsFileMissing(settingsPath)) return false;
  ctx.regionCode = firstRunRegionChoice(settingsPath, catalogue, in);
  ctx.displayLanguage = languageForRegion(ctx.regionCode);
  return true;
}

void printRegion(const RunContext& ctx, const RegionCatalogue& catalogue) {
  const RegionConfig& region = catalogue.lookup(ctx.regionCode);
  std::string text = replaceFirst(i18n("region_chosen", ctx.displayLanguage), "%s", region.Name);
  out("\n" + text + "\n");
}

}  // namespace vela
