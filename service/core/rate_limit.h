// A token bucket per client address: each address may do `burst` operations at once and then
// `perMinute` a minute. Registration is the one unauthenticated write of the API, so it is
// metered this way.
//
// An IPv6 client is metered by its /64, the block one host or one site is given, so walking
// through its own addresses buys nothing; an IPv4-mapped address counts as its IPv4 address.
//
// Pure apart from its lock: the caller passes the time. Memory is bounded: past `maxAddresses`
// the buckets that have filled up again are forgotten (a full bucket is the same as none), and if
// that frees nothing the older half (least recently used) is, so the clients seen last keep
// their allowance.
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

  // The bucket an address is metered in: an IPv6 address's /64 ("2001:db8:1:2::/64"), else the
  // address itself.
  static std::string clientKey(const std::string& address);

 private:
  struct Bucket {
    double tokens = 0;
    double at = 0;
  };
  double refilled(const Bucket& bucket, double nowSeconds) const;
  void makeRoom(double nowSeconds);  // with the lock held

  RateSettings settings_;
  std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;
};

}  // namespace vela::central
