// The region catalogue: the four service regions with their ingest endpoints, web panel,
// administration endpoint and download mirror.
//
// Built once from the build settings and never changed. A lookup never fails: an unknown code
// gets the record of "br".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_settings.h"

namespace vela {

struct RegionConfig {
  std::string Code;
  std::string Name;
  std::vector<std::string> APIURLs;  // position + 1 is the endpoint's channel number
  std::string PanelURL;
  std::string AdminURL;
  std::string DownloadURL;
};

class RegionCatalogue {
 public:
  explicit RegionCatalogue(const BuildSettings& settings);

  // The record of a code, or the record of "br" when the code is unknown.
  const RegionConfig& lookup(std::string_view code) const;
  bool contains(std::string_view code) const;
  const std::vector<RegionConfig>& regions() const { return regions_; }

 private:
  std::vector<RegionConfig> regions_;
};

// The catalogue of this binary's build settings.
const RegionCatalogue& regionCatalogue();

// The region a server identifier names by its first four characters, if any.
std::optional<std::string> regionFromServerID(std::string_view serverID);

}  // namespace vela
