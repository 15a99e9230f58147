/*
 * Reads the settings text line by line rather than as a parsed document: the start of a line picks
 * the context field and the quoted part gives its value. Sections, order and unknown lines
 * therefore do not matter, and a repeated name keeps its last value.
 */
#include "enroll/enrollment.h"

#include "base/state_file.h"
#include "base/text.h"

namespace vela {

namespace {

// The settings check knows four regions by the first two letters of the stored value, exactly
// as written; everything else is "br".
std::string regionFromStoredValue(std::string_view value) {
  // "europe" gives "eu", while "EU" gives "br" because the case must match.
  for (const char* code : {"au", "ca", "eu"}) {
    if (startsWith(value, code)) return code;
  }
  return "br";
}

}  // namespace

Result<std::string> checkSettingsAtStart(RunContext& ctx, const std::string& settingsPath,
                                         const Enroller& enroll) {
  auto text = readStateFile(settingsPath);
  if (!text) return enroll(ctx);

  for (const auto& rawLine : split(*text, '\n')) {
    std::string_view line = trimSpace(rawLine);
    auto value = betweenQuotes(line);
    if (!value) continue;
    if (startsWith(line, "ingestkey_main")) {
      ctx.ingestKey = *value;
    } else if (startsWith(line, "ingestkey_back")) {
      ctx.ingestKeyBack = *value;
    } else if (startsWith(line, "server_id_ext")) {
      ctx.serverID = *value;
    } else if (startsWith(line, "region")) {
      ctx.regionCode = regionFromStoredValue(*value);
      ctx.displayLanguage = languageForRegion(ctx.regionCode);
    }
  }
  if (ctx.ingestKey.empty() && ctx.ingestKeyBack.empty()) {
    return fail("ERROR: Config file has invalid or corrupted format");
  }
  // Slot 1 is the main key; each other number means the back key.
  return ctx.activeKeySlot == 1 ? ctx.ingestKey : ctx.ingestKeyBack;
}

}  // namespace vela
