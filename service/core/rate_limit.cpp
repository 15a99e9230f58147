#include "service/core/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace vela::central {

double RateLimiter::refilled(const Bucket& bucket, double nowSeconds) const {
  const double elapsed = std::max(0.0, nowSeconds - bucket.at);
  return std::min(settings_.burst, bucket.tokens + elapsed * settings_.perMinute / 60.0);
}

std::optional<int> RateLimiter::take(const std::string& address, double nowSeconds) {
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= settings_.maxAddresses) {
      std::erase_if(buckets_, [&](const auto& entry) {
        return refilled(entry.second, nowSeconds) >= settings_.burst;
      });
      if (buckets_.size() >= settings_.maxAddresses) buckets_.clear();
    }
    it = buckets_.emplace(address, Bucket{settings_.burst, nowSeconds}).first;
  }
  Bucket& bucket = it->second;
  bucket.tokens = refilled(bucket, nowSeconds);
  bucket.at = nowSeconds;
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return std::nullopt;
  }
  if (settings_.perMinute <= 0) return 60;
  const double wait = (1 - bucket.tokens) * 60.0 / settings_.perMinute;
  return std::max(1, static_cast<int>(std::ceil(wait)));
}

}  // namespace vela::central
