// Settling the run's region: the early resolution from the command line, the settings file or
// the identity file; the first-run choice of a host without a settings file; the interactive
// menu; and the line that announces the chosen region.
//
// The menu reads its answers from the stream it is given (standard input in production); end
// of input picks the default "au", so a run under the scheduler never waits for an answer. An
// answer line is read to at most 4096 bytes; a longer one counts as the end of input.
// Only the menu refuses Canada: a "ca" preset from the command line or a file is accepted.
// An unreadable settings or identity file counts as absent.
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "common/run_context.h"
#include "enroll/regions.h"

namespace vela {

// A preset that is a catalogue code once trimmed and lower-cased is returned as such, silently;
// anything else (empty included) runs the menu on `in` and returns its answer.
std::string selectRegion(std::string_view preset, const RegionCatalogue& catalogue,
                         std::istream& in);

// The region from `-region`, else the settings file, else the identity file, else "br".
// Sets `ctx.regionKnown` when one of the three sources gave it.
std::string resolveRegionEarly(RunContext& ctx, std::string_view regionFlag,
                               const std::string& settingsPath, const RegionCatalogue& catalogue,
                               std::istream& in);

// The region of a host that has no settings file yet: the identity file's region, or the one
// its server identifier names, announced and validated; otherwise the menu.
std::string firstRunRegionChoice(const std::string& settingsPath, const RegionCatalogue& catalogue,
                                 std::istream& in);

// The run cycle's enrollment-time region step. When no `-region` was given and the settings
// file is missing, sets `regionCode` (and the display language that follows it) from
// `firstRunRegionChoice` and returns true; otherwise the early region stands and it returns false.
bool settleFirstRunRegion(RunContext& ctx, bool regionFlagGiven, const std::string& settingsPath,
                          const RegionCatalogue& catalogue, std::istream& in);

// Prints an empty line and the `region_chosen` message naming the run's region.
void printRegion(const RunContext& ctx, const RegionCatalogue& catalogue);

}  // namespace vela
