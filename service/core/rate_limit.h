// A token bucket per client address: each address may do `burst` operations at once and then
// `perMinute` a minute. Registration is the one unauthenticated write of the API, so it is
// metered this way.
//
// Pure apart from its lock: the caller passes the time. Memory is bounded: past `maxAddresses`
// the buckets that have filled up again are forgotten (a full bucket is the same as none), and if
// that frees nothing every bucket is.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vela::central {

struct RateSettings {
  double perMinute = 10;
  double burst = 20;
  size_t maxAddresses = 100000;
};

class RateLimiter {
 public:
  explicit RateLimiter(RateSettings settings) : settings_(settings) {}

  // Takes a token for `address` at `nowSeconds`: nullopt when one was there, else the whole
  // seconds (at least 1) until the next one.
  std::optional<int> take(const std::string& address, double nowSeconds);

 private:
  struct Bucket {
    double tokens = 0;
    double at = 0;
  };
  double refilled(const Bucket& bucket, double nowSeconds) const;

  RateSettings settings_;
  std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;
};

}  // namespace vela::central
