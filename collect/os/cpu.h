// Processor collectors: core count, clock and governor, user CPU share, temperature and
// steal time.
//
// Reads /proc/stat and the thermal and hwmon sensor files through the file-system root; runs
// `nproc`, `cat` and `top -bn1`. A missing sensor, governor or frequency gives a fallback
// value; only a failing `nproc` or `top` is an error.
#pragma once

#include <string>
#include <string_view>

#include "collect/collector.h"

namespace vela {

// Parsers: pure functions of a file's or program's text.
std::string parseCPUMHz(std::string_view cpuinfo);      // "unknown" without a "cpu MHz" line
std::string parseCPUUsage(std::string_view topOutput);  // "0" without a Cpu(s) line
std::string parseMillidegrees(std::string_view text);   // "45.0C" for "45000"
std::string parseCPUSteal(std::string_view procStat);   // "0.00" without a cpu line

Result<Lines> collectCPUCores(CollectEnv& env);
Result<Lines> collectCPUFrequency(CollectEnv& env);
Result<Lines> collectCPUUsage(CollectEnv& env);
Result<Lines> collectCPUTemperature(CollectEnv& env);
Result<Lines> collectCPUStealTime(CollectEnv& env);

}  // namespace vela
