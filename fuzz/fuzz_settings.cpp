// The settings file pg_vela.toml and the identity file pg_vela.id: every reader and editor on a
// file whose text is the input, and the identity and settings files written from values cut
// out of the input and read back.
#include <chrono>

#include "enroll/settings_file.h"
#include "base/state_file.h"
#include "fuzz/fuzz_support.h"

using namespace vela;
using namespace vela::fuzz;

namespace {

bool plainValue(std::string_view value) { return checkFileValue("value", value).has_value(); }

void checkReaders(const std::string& settings) {
  std::string region = readRegionFromTOML(settings);
  check(region.find_first_of("\"\n") == std::string::npos, "region is one quoted value", region);
  check(readChannelFromTOML(settings) >= 1, "channel is at least 1");
  (void)readLastUpdateCheckFromTOML(settings);
  (void)readAutoUpdateFromTOML(settings);
  std::string strategy = readDownloadStrategyFromTOML(settings);
  check(strategy == "fastest" || strategy == "region", "strategy is fastest or region", strategy);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silenceStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string& dir = scratchDir("fuzz_settings");
  const std::string settings = dir + "/pg_vela.toml";
  const std::string id = dir + "/pg_vela.id";

  // Readers and editors of a hand-edited settings file.
  writeScratchFile(settings, input);
  checkReaders(settings);
  const bool hadChannel = readChannelFromTOML(settings) != 1;
  check(updateChannelInTOML(settings, 7).has_value(), "channel edit writes");
  if (hadChannel) check(readChannelFromTOML(settings) == 7, "edited channel reads back");
  auto now = std::chrono::system_clock::time_point{std::chrono::seconds(1767225600)};
  check(updateLastUpdateCheckInTOML(settings, now).has_value(), "update-check edit writes");
  check(sanitizeTOML(settings).has_value(), "sanitize writes");
  auto sanitized = readStateFile(settings);
  check(sanitized.has_value(), "sanitized file reads");
  check(sanitizeTOML(settings).has_value(), "second sanitize writes");
  auto again = readStateFile(settings);
  check(again.has_value() && *again == *sanitized, "sanitize is idempotent", *sanitized);
  syncTomlHostname(settings, "db-renamed-01");
  check(clearIngestKeysInTOML(settings).has_value(), "key clearing writes");
  checkReaders(settings);

  // The identity file as found, then as written from outside values and read back.
  writeScratchFile(id, input);
  (void)readIDFile(id);
  auto part = pieces(data, size, 7);
  // A current-layout file with an empty identifier counts as having none, region included.
  if (!part[0].empty() && plainValue(part[0]) && plainValue(part[1])) {
    check(writeIDFile(id, part[0], part[1], 1767225600).has_value(), "identity file writes");
    IDFile back = readIDFile(id);
    check(back.serverID == part[0] && back.region == part[1], "identity file reads back",
          back.serverID + " / " + back.region);
  }

  // A settings file rendered from outside values.
  SettingsRecord record{std::string(part[1]), std::string(part[2]), std::string(part[3]),
                        std::string(part[4]), std::string(part[5]), std::string(part[6])};
  auto rendered = renderSettingsFile(record, "https://support.example/");
  if (rendered) {
    writeScratchFile(settings, *rendered);
    checkReaders(settings);
    // Readers take the first match in the whole text, so a value that itself spells another
    // row ("region = ...") is read in that row's place; only values that do not are checked.
    auto spells = [&](std::string_view key) {
      for (size_t i = 1; i <= 6; ++i) {
        if (part[i].find(key) != std::string_view::npos) return true;
      }
      return false;
    };
    if (!spells("region")) {
      check(readRegionFromTOML(settings) == record.region, "rendered region reads back",
            record.region);
    }
    if (!spells("channel")) check(readChannelFromTOML(settings) == 1, "rendered channel is 1");
  }
  return 0;
}
