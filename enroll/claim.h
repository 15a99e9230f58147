// Claiming an unclaimed ("orphan") server: the claim block with the server's panel address as a
// QR code and as text, and the association with an account by e-mail (`-email`).
//
// The association posts {"email": ...} to "<API base>/vla/v3x/auth/associate" with the main key
// as bearer credential; it fails with the transport's error, "Email not registered" (404) or
// "HTTP error <code>". The QR code is drawn with block characters, two module rows per line;
// a text that no QR symbol can hold gives one error line instead.
#pragma once

#include <string>

#include "base/error.h"
#include "common/run_context.h"
#include "enroll/host_facts.h"
#include "enroll/regions.h"

namespace vela {

Status associateAgent(const std::string& apiBase, const std::string& ingestKey,
                      const std::string& email, const std::string& caBundle);

// The QR code of `text` (level L, quiet zone of 4 modules) as lines of text, each ending with
// a line feed.
std::string generateQRCodeSimple(const std::string& text);

// Prints the claim block for `ctx.claimURL` and `ctx.serverID`.
void printOrphanClaimInfo(const RunContext& ctx, const HostEnv& host,
                          const RegionCatalogue& catalogue);

}  // namespace vela
