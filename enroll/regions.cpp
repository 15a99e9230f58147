/*
 * Turns the region hosts of the build settings into records once, then answers queries from that
 * fixed list by linear search. The constructor strips end slashes from the panel, admin and
 * download addresses, so a path can be appended with its own leading slash. The list does not
 * change after construction, so a reference from lookup stays valid as long as the catalogue
 * lives.
 */
#include "enroll/regions.h"

#include "base/text.h"

namespace vela {

namespace {

std::string displayName(std::string_view code) {
  if (code == "br") return "Brazil (BR)";
  if (code == "au") return "Australia (AU)";
  if (code == "ca") return "Canada (CA)";
  if (code == "eu") return "Europa (EU)";
  return toUpper(code);
}

std::string withoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

RegionCatalogue::RegionCatalogue(const BuildSettings& settings) {
  for (const auto& hosts : settings.regions) {
    RegionConfig r;
    r.Code = hosts.code;
    r.Name = displayName(hosts.code);
    // Blank entries are dropped before positions arise: "a; ;b" makes a channel 1 and b channel 2.
    for (auto& url : split(hosts.apiURLs, ';')) {
      std::string_view u = trimSpace(url);
      if (!u.empty()) r.APIURLs.emplace_back(u);
    }
    r.PanelURL = withoutTrailingSlash(hosts.panelURL);
    r.AdminURL = withoutTrailingSlash(hosts.adminURL);
    r.DownloadURL = withoutTrailingSlash(hosts.downloadURL);
    regions_.push_back(std::move(r));
  }
}

const RegionConfig& RegionCatalogue::lookup(std::string_view code) const {
  for (const auto& r : regions_) {
    if (r.Code == code) return r;
  }
  for (const auto& r : regions_) {
    if (r.Code == "br") return r;
  }
  // Static, so the reference returned for an empty catalogue outlives the call.
  static const RegionConfig empty;
  return regions_.empty() ? empty : regions_.front();
}

bool RegionCatalogue::contains(std::string_view code) const {
  for (const auto& r : regions_) {
    if (r.Code == code) return true;
  }
  return false;
}

const RegionCatalogue& regionCatalogue() {
  static const RegionCatalogue catalogue(builtSettings());
  return catalogue;
}

// Works from the identifier alone and is case-sensitive: "srvB7" gives "br", while "srvb7" or
// "srv" gives none.
std::optional<std::string> regionFromServerID(std::string_view serverID) {
  if (serverID.size() < 4) return std::nullopt;
  std::string_view prefix = serverID.substr(0, 4);
  if (prefix == "srvB") return "br";
  if (prefix == "srvA") return "au";
  if (prefix == "srvC") return "ca";
  if (prefix == "srvE") return "eu";
  return std::nullopt;
}

}  // namespace vela
