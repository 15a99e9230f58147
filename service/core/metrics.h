// The service's own figures, kept in memory and rendered in the Prometheus text exposition
// format for `GET /metrics` on the admin listener.
//
// A `Metrics` registry is made once by the service and handed to the parts that count (the
// HTTP layer, the API, the storage); each takes a pointer that may be null (tests, tools), so
// counting is never a reason for a part to fail. A counter or histogram is created on first
// use and lives as long as the registry: the reference returned can be kept and updated from
// any thread without a lock. Label values are escaped when rendered; the caller chooses them
// from fixed sets (a route pattern, a status code, a reason word), never from request input,
// so the number of series stays bounded.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vela::central {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down (open connections, free storage connections).
class Gauge {
 public:
  void set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Observations counted into cumulative buckets by their upper bounds (seconds for latencies).
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void observe(double value);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot snapshot() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // per bound, then +Inf; not cumulative
  std::atomic<uint64_t> sumMicros_{0};                // the sum in millionths, to stay atomic
  std::atomic<uint64_t> count_{0};
};

// Latency bounds in seconds, from 1 ms to 10 s.
const std::vector<double>& latencyBuckets();

class Metrics {
 public:
  // The same name, help and labels give the same object. A name is one kind only: asking for a
  // counter under a histogram's name is a programming error and aborts.
  Counter& counter(std::string_view name, std::string_view help, const MetricLabels& labels = {});
  Gauge& gauge(std::string_view name, std::string_view help, const MetricLabels& labels = {});
  Histogram& histogram(std::string_view name, std::string_view help, const MetricLabels& labels = {},
                       const std::vector<double>& bounds = latencyBuckets());

  // Every family in name order, each series in label order.
  std::string render() const;

 private:
  enum class Kind { Counter, Gauge, Histogram };
  struct Family {
    Kind kind;
    std::string help;
    // Keyed by the rendered label set; deques keep references stable.
    std::map<std::string, size_t, std::less<>> index;
    std::deque<Counter> counters;
    std::deque<Gauge> gauges;
    std::deque<Histogram> histograms;
  };
  Family& family(std::string_view name, std::string_view help, Kind kind);
  // The series of `name` and `labels` in `list`, made from `make` when new. Every request asks
  // for its series again: those are found under a shared lock, so requests counting at once do
  // not queue behind each other. Only a new series takes the lock alone.
  template <typename T, typename... Make>
  T& series(std::string_view name, std::string_view help, Kind kind, const MetricLabels& labels,
            std::deque<T> Family::*list, const Make&... make);

  mutable std::shared_mutex mutex_;
  std::map<std::string, Family, std::less<>> families_;
};

// `{a="x",b="y"}`, values escaped as the exposition format wants; empty for no labels.
std::string renderLabels(const MetricLabels& labels);

}  // namespace vela::central
