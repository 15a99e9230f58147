/*
 * Keeps counters, gauges and histograms by name and label set, and renders them in the Prometheus
 * text format. A lookup finds or creates a series under the registry's mutex and returns a
 * reference, which the caller then updates without that lock. Histogram updates are relaxed
 * atomics, so recording does not block rendering. Rendering holds the lock shared, which keeps new
 * series out while values may still move.
 */
#include "service/core/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vela::central {

namespace {

// A raw quote would end the label value early and a raw newline would end the sample line.
std::string escapeLabelValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Help text is not quoted, so quotes stay as they are.
std::string escapeHelp(const std::string& help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest text that reads back as the same double: `le="0.0025"`, not 17 digits.
  char buf[64];
  const auto written = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, written.ptr);
}

// The labels of a histogram's bucket: the series' own, then `le`.
std::string withBound(const std::string& labels, const std::string& bound) {
  const std::string le = "le=\"" + bound + "\"";
  // With labels, the closing brace is replaced: `{a="b"}` and 0.1 give `{a="b",le="0.1"}`.
  if (labels.empty()) return "{" + le + "}";
  return labels.substr(0, labels.size() - 1) + "," + le + "}";
}

}  // namespace

// The result is also the key of a series, so the same labels in another order make a separate
// series.
std::string renderLabels(const MetricLabels& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out.push_back(',');
    out += labels[i].first + "=\"" + escapeLabelValue(labels[i].second) + "\"";
  }
  return out + "}";
}

const std::vector<double>& latencyBuckets() {
  static const std::vector<double> bounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,  0.5,    1,     2.5,  5,     10};
  return bounds;
}

// The extra bucket takes values above the last bound. bounds_ must be declared before buckets_,
// whose size is read from it.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  // observe finds its bucket by binary search, which needs ascending bounds.
  std::sort(bounds_.begin(), bounds_.end());
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0);
}

void Histogram::observe(double value) {
  if (std::isnan(value)) return;
  // Picks the first bound not below the value, so a bound includes itself: with bounds 0.001,
  // 0.0025 and 0.005, the value 0.0025 lands in bucket 1, 0.003 in bucket 2 and 7 in bucket 3.
  const size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // The sum is held in whole microseconds so that it can be a plain integer add. A negative value
  // is counted but adds 0, and the cap keeps llround within range, even for infinity.
  const double micros = std::max(0.0, value) * 1e6;
  sumMicros_.fetch_add(micros > 1e18 ? uint64_t(1e18) : static_cast<uint64_t>(std::llround(micros)),
                       std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

// Buckets hold separate counts and are added up here: 2, 0, 3 becomes 2, 2, 5. An observation made
// meanwhile may show in the sum but not in the count, or the other way round.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.bounds = bounds_;
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // The count is the +Inf bucket, so that the two always agree in one rendering.
  s.count = running;
  s.sum = static_cast<double>(sumMicros_.load(std::memory_order_relaxed)) / 1e6;
  return s;
}

// May insert, so the caller must hold the lock exclusively. The help text of the first call stays;
// asking for a name as a second kind ends the process.
Metrics::Family& Metrics::family(std::string_view name, std::string_view help, Kind kind) {
  auto it = families_.find(name);
  if (it == families_.end()) it = families_.emplace(std::string(name), Family{kind, std::string(help), {}, {}, {}, {}}).first;
  if (it->second.kind != kind) {
    std::fprintf(stderr, "pg_vela_central: metric %.*s asked for as two kinds\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  return it->second;
}

// A known series needs only the shared lock. Otherwise the search is repeated under the exclusive
// lock, since another thread may have added the series between the two.
template <typename T, typename... Make>
T& Metrics::series(std::string_view name, std::string_view help, Kind kind, const MetricLabels& labels,
                   std::deque<T> Family::*list, const Make&... make) {
  const std::string rendered = renderLabels(labels);
  {
    std::shared_lock lock(mutex_);
    auto f = families_.find(name);
    // Another kind under the name is left to `family`, which reports it.
    if (f != families_.end() && f->second.kind == kind) {
      auto it = f->second.index.find(rendered);
      if (it != f->second.index.end()) return (f->second.*list)[it->second];
    }
  }
  std::unique_lock lock(mutex_);
  Family& f = family(name, help, kind);
  // The stored index is the list's size before the append, so the two steps must stay together
  // under the lock.
  auto [it, inserted] = f.index.try_emplace(rendered, (f.*list).size());
  if (inserted) (f.*list).emplace_back(make...);
  // Appending to a deque leaves references to its elements valid, so this one outlives the lock
  // and later additions.
  return (f.*list)[it->second];
}

Counter& Metrics::counter(std::string_view name, std::string_view help, const MetricLabels& labels) {
  return series(name, help, Kind::Counter, labels, &Family::counters);
}

Gauge& Metrics::gauge(std::string_view name, std::string_view help, const MetricLabels& labels) {
  return series(name, help, Kind::Gauge, labels, &Family::gauges);
}

// The bounds count only when the series is created; a later call with others gets the existing
// histogram.
Histogram& Metrics::histogram(std::string_view name, std::string_view help, const MetricLabels& labels,
                              const std::vector<double>& bounds) {
  return series(name, help, Kind::Histogram, labels, &Family::histograms, bounds);
}

std::string Metrics::render() const {
  std::shared_lock lock(mutex_);
  std::string out;
  for (const auto& [name, f] : families_) {
    out += "# HELP " + name + " " + escapeHelp(f.help) + "\n";
    switch (f.kind) {
      case Kind::Counter:
        out += "# TYPE " + name + " counter\n";
        for (const auto& [labels, i] : f.index) {
          out += name + labels + " " + std::to_string(f.counters[i].value()) + "\n";
        }
        break;
      case Kind::Gauge:
        out += "# TYPE " + name + " gauge\n";
        for (const auto& [labels, i] : f.index) {
          out += name + labels + " " + std::to_string(f.gauges[i].value()) + "\n";
        }
        break;
      case Kind::Histogram:
        out += "# TYPE " + name + " histogram\n";
        for (const auto& [labels, i] : f.index) {
          // One snapshot serves all lines of the series, so its buckets and count agree.
          const auto s = f.histograms[i].snapshot();
          for (size_t b = 0; b < s.bounds.size(); ++b) {
            out += name + "_bucket" + withBound(labels, number(s.bounds[b])) + " " +
                   std::to_string(s.cumulative[b]) + "\n";
          }
          out += name + "_bucket" + withBound(labels, "+Inf") + " " + std::to_string(s.count) + "\n";
          out += name + "_sum" + labels + " " + number(s.sum) + "\n";
          out += name + "_count" + labels + " " + std::to_string(s.count) + "\n";
        }
        break;
    }
  }
  return out;
}

}  // namespace vela::central
