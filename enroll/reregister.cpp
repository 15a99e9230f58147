/*
 * Wraps the enrollment procedure for a host that may already have an identity. It clears the keys
 * in the run context, takes over the stored region and language, calls the given Enroller, and
 * completes the settings file on success. After a failure the context stays without keys, although
 * the file keeps its own.
 */
#include "enroll/reregister.h"

#include "base/fs.h"
#include "common/console.h"
#include "enroll/message_format.h"
#include "enroll/settings_file.h"

namespace vela {

namespace {

void say(const RunContext& ctx, std::string_view key, std::initializer_list<std::string> values) {
  outLine(fillMessage(i18n(key, ctx.displayLanguage), values));
}

std::string bannerLine() {
  std::string line = "[REREG] ";
  for (int i = 0; i < 72; ++i) line += "═";
  return line;
}

}  // namespace

Status doReregister(RunContext& ctx, const std::string& settingsPath, const Enroller& enroll) {
  outLine(bannerLine());
  say(ctx, "rereg_starting", {});

  IDFile id = readIDFile(idFilePathFor(settingsPath));
  if (!id.serverID.empty()) {
    // An unfamiliar prefix only prints a notice; the identifier stays in use.
    if (!regionFromServerID(id.serverID)) say(ctx, "rereg_unexpected_prefix", {id.serverID});
    say(ctx, "rereg_server_id", {id.serverID});
    say(ctx, "rereg_region", {id.region});
  } else {
    say(ctx, "rereg_no_id", {});
  }

  // Must be read before the enrollment, which creates the file if it was missing.
  const bool hadSettings = readWholeFile(settingsPath).has_value();
  if (!hadSettings) say(ctx, "rereg_no_toml", {});
  // The keys of this run are void from here on; the ones on disk are replaced only together
  // with the whole file, once the new keys are there.
  ctx.ingestKey.clear();
  ctx.ingestKeyBack.clear();
  ctx.activeKeySlot = 1;

  // Set before `enroll` runs, because enrollHost picks the endpoints and the message language from
  // the context.
  if (!id.region.empty()) {
    ctx.regionCode = id.region;
    ctx.displayLanguage = languageForRegion(ctx.regionCode);
    say(ctx, "rereg_using_region", {id.region});
  }

  auto enrolled = enroll(ctx);
  if (!enrolled) {
    say(ctx, "rereg_failed", {enrolled.error().message()});
    return fail(enrolled.error());
  }
  if (hadSettings) say(ctx, "rereg_ingestkeys_cleared", {});
  (void)sanitizeTOML(settingsPath);
  say(ctx, "rereg_complete", {});
  outLine(bannerLine());
  return {};
}

}  // namespace vela
