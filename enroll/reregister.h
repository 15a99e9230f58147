// Re-registration: new ingest keys for a host that keeps its server identity.
//
// Started by the operator (`-reregister`) or by the central API's "reregister" command. It takes
// the region from the identity file, runs the enrollment procedure again (which sends the
// identity file's server identifier, so the service keeps it) and repairs the settings file.
//
// The old keys stay in the settings file until the enrollment has written the new file whole:
// a registration that fails midway leaves the host with the credentials it had, never with
// none. On failure the error is printed and returned; the caller ends the process with status 1.
#pragma once

#include "base/error.h"
#include "common/run_context.h"
#include "enroll/enrollment.h"

namespace vela {

Status doReregister(RunContext& ctx, const std::string& settingsPath, const Enroller& enroll);

}  // namespace vela
