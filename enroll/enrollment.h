// What the run cycle calls from enrollment and local state, in one place: region selection,
// the settings and identity files, `-info`, and the settings check at start.
//
// The settings check loads the ingest keys, the server identifier and the region from the
// settings file into the run context. When the file cannot be read it hands over to the
// enrollment procedure it is given (registration.h), whose error ends the run with status 1.
#pragma once

#include <functional>
#include <string>

#include "common/run_context.h"
#include "base/error.h"
#include "enroll/agent_info.h"
#include "enroll/region_select.h"
#include "enroll/regions.h"
#include "enroll/settings_file.h"

namespace vela {

// The enrollment procedure: obtains keys, writes both files, returns the main ingest key.
using Enroller = std::function<Result<std::string>(RunContext&)>;

// Fills `ingestKey`, `ingestKeyBack`, `serverID`, `regionCode` and `displayLanguage` from the
// settings file and returns the key of `activeKeySlot`; an unreadable file runs `enroll`. Fails
// when both keys are empty.
Result<std::string> checkSettingsAtStart(RunContext& ctx, const std::string& settingsPath,
                                         const Enroller& enroll);

}  // namespace vela
