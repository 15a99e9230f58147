// The collector table: every metric name the schedule file may list, mapped to its collector.
//
// One table in one place, in a fixed order; two names (pg_slow_queries and slow_queries) share
// one collector. The engine looks names up here; a name that is not here is an unknown metric.
#pragma once

#include <string_view>
#include <vector>

#include "collect/collector.h"

namespace vela {

class CollectorTable {
 public:
  struct Entry {
    std::string_view name;
    Collector collect;
  };

  explicit CollectorTable(std::vector<Entry> entries);

  // The collector of a metric name (lower case), or nullptr when the name has none.
  const Collector* find(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

CollectorTable makeCollectorTable();

}  // namespace vela
