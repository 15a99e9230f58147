// `-info`: the agent's identity, keys and claim address, read from the settings file alone
// without contacting anybody.
//
// The ingest keys are bearer secrets, so they are shown masked (first four and last four
// characters around "…") unless the operator asks for them with `--show-keys`. Without a
// readable settings file the report is one error line and exit status 1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "enroll/regions.h"

namespace vela {

// "abcd…wxyz" for a key longer than eight characters, "…" for a shorter one, empty for none.
std::string maskKey(std::string_view key);

// True when `--show-keys` (or `-show-keys`) follows the `-info` argument at `infoIndex`.
bool showKeysRequested(const std::vector<std::string>& args, size_t infoIndex);

// Prints the report and returns the exit status (0, or 1 without a readable settings file).
// `contextRegion` is the run's region before anything settled it, used when the file names none.
int runInfo(const std::string& settingsPath, const RegionCatalogue& catalogue,
            std::string_view contextRegion, bool showKeys);

}  // namespace vela
