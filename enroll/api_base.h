// The API base address for the requests that do not use the ingest path (registration,
// association): the first of the region's ingest endpoints that gives any HTTP answer to
// "GET <base>/vla/v3x/health", with "/vla/v3x/ingest" removed.
//
// A found base is remembered for the life of the object (one per run), so later callers do not
// probe again. When no endpoint answers within 4 seconds each, the first endpoint's base is
// returned without being remembered, and the caller meets the failure in its own request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "enroll/regions.h"

namespace vela {

// An ingest URL without a trailing "/vla/v3x/ingest".
std::string apiBaseOf(std::string_view ingestURL);

class ReachableAPIBase {
 public:
  explicit ReachableAPIBase(std::string caBundle) : caBundle_(std::move(caBundle)) {}

  // The remembered base, else the first endpoint of `region` that answers; "" without endpoints.
  std::string operator()(const RegionConfig& region);

 private:
  std::string caBundle_;
  std::optional<std::string> found_;
};

}  // namespace vela
