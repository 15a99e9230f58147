/*
 * Maps a region code to a language by exact, case-sensitive match, so "BR" gives "en".
 */
#include "common/run_context.h"

namespace vela {

std::string languageForRegion(std::string_view regionCode) {
  if (regionCode == "br") return "pt-BR";
  if (regionCode == "au") return "en-AU";
  if (regionCode == "ca" || regionCode == "eu") return "en-CA";
  return "en";
}

}  // namespace vela
