/*
 * Derives API bases from ingest addresses and remembers the first that answers; once found_ is
 * set, it is returned whatever region a later call passes.
 */
#include "enroll/api_base.h"

#include <chrono>

#include "base/http.h"
#include "base/text.h"

namespace vela {

namespace {
constexpr std::string_view kIngestPath = "/vla/v3x/ingest";
}

std::string apiBaseOf(std::string_view ingestURL) {
  if (endsWith(ingestURL, kIngestPath)) ingestURL.remove_suffix(kIngestPath.size());
  return std::string(ingestURL);
}

std::string ReachableAPIBase::operator()(const RegionConfig& region) {
  if (found_) return *found_;
  for (const auto& url : region.APIURLs) {
    std::string base = apiBaseOf(url);
    HttpRequest probe;
    probe.url = base + "/vla/v3x/health";
    // The limit holds for each endpoint, so three silent ones can delay the caller by about 12
    // seconds.
    probe.timeout = std::chrono::seconds(4);
    probe.caBundle = caBundle_;
    probe.maxBodyBytes = 64 << 10;  // the body is not read; a large one is no reason to fail
    if (httpGet(probe)) {
      found_ = base;
      return base;
    }
  }
  return region.APIURLs.empty() ? "" : apiBaseOf(region.APIURLs.front());
}

}  // namespace vela
