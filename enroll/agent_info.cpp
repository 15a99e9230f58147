/*
 * Reports the agent's identity from a single read of the settings text, which is split into lines
 * and searched by prefix instead of being parsed as TOML. runInfo masks its copies of the keys
 * before it prints the report, so whole keys appear only when showKeys is set. The other values
 * are printed as found.
 */
#include "enroll/agent_info.h"

#include "common/console.h"
#include "common/run_context.h"
#include "base/state_file.h"
#include "base/text.h"
#include "enroll/settings_file.h"

namespace vela {

namespace {

// The value of the first line that, trimmed, begins with `key` and holds a quoted value.
std::string firstQuotedValue(const std::vector<std::string>& lines, std::string_view key) {
  for (const auto& raw : lines) {
    std::string_view line = trimSpace(raw);
    // Sections are ignored and the first fitting line in the file wins. A commented-out line
    // begins with "#" and so does not match.
    if (!startsWith(line, key)) continue;
    if (auto value = betweenQuotes(line)) return *value;
  }
  return "";
}

}  // namespace

std::string maskKey(std::string_view key) {
  // An empty key is shown as empty: it hides nothing, and "…" would pretend a key is stored.
  if (key.empty()) return "";
  // Counting code points instead of bytes keeps the cuts from splitting a multi-byte character.
  size_t length = codePoints(key);
  // With eight characters or fewer, head and tail together would show the whole key. At nine,
  // "abcdefghi" becomes "abcd…fghi".
  if (length <= 8) return "…";
  std::string_view head = key.substr(0, characterOffset(key, 4));
  std::string_view tail = key.substr(characterOffset(key, length - 4));
  return std::string(head) + "…" + std::string(tail);
}

bool showKeysRequested(const std::vector<std::string>& args, size_t infoIndex) {
  for (size_t i = infoIndex + 1; i < args.size(); ++i) {
    if (args[i] == "--show-keys" || args[i] == "-show-keys") return true;
  }
  return false;
}

int runInfo(const std::string& settingsPath, const RegionCatalogue& catalogue,
            std::string_view contextRegion, bool showKeys) {
  auto text = readStateFile(settingsPath);
  if (!text) {
    out("erro: sem " + settingsPath + " (agente nao registrado?): " + text.error().message() +
        "\n");
    return 1;
  }
  auto lines = split(*text, '\n');
  std::string serverID = firstQuotedValue(lines, "server_id_ext");
  std::string region = firstQuotedValue(lines, "region");
  if (region.empty()) region = std::string(contextRegion);
  // The lookup uses the region after the fallback above, so the address agrees with the region
  // printed. Without a server ID there is no page to name, hence "-".
  std::string claimURL =
      serverID.empty() ? "-" : catalogue.lookup(region).PanelURL + "/vla/server/" + serverID;
  std::string mainKey = firstQuotedValue(lines, "ingestkey_main");
  std::string backKey = firstQuotedValue(lines, "ingestkey_back");
  if (!showKeys) {
    mainKey = maskKey(mainKey);
    backKey = maskKey(backKey);
  }

  out("hostname      : " + firstQuotedValue(lines, "hostname") + "\n");
  out("server_id     : " + serverID + "\n");
  out("region        : " + region + "\n");
  out("version       : " + std::string(kVersion) + "\n");
  out("ingestkey_main    : " + mainKey + "\n");
  out("ingestkey_back    : " + backKey + "\n");
  out("claim_url     : " + claimURL + "\n");
  return 0;
}

}  // namespace vela
