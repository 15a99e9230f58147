// Memory collectors: swap activity and usage, buffers and page cache, pressure stall
// information and the `free` summary.
//
// Reads /proc/meminfo through the file-system root; runs `vmstat 1 2` (about one second),
// `cat /proc/pressure/memory` and `free -m`. A host without swap or without pressure
// information gets a fallback value; an unreadable /proc/meminfo is "ERROR" for the
// buffers and swap lines and an error for the page-cache line; a failing `free` is an error.
#pragma once

#include <string>
#include <string_view>

#include "collect/collector.h"

namespace vela {

std::string parseSwapActivity(std::string_view vmstatOutput);  // "ERROR" when too short
std::string parseMemoryBuffers(std::string_view meminfo);
std::string parseSwapUsage(std::string_view meminfo);  // "no_swap" when SwapTotal is 0
std::string parseMemoryPressure(std::string_view pressure);
std::string parseMemoryUsage(std::string_view freeOutput);  // "0|0|0" without a Mem: line
std::string parsePageCacheStats(std::string_view meminfo);

Result<Lines> collectSwapActivity(CollectEnv& env);
Result<Lines> collectMemoryBuffers(CollectEnv& env);
Result<Lines> collectSwapUsage(CollectEnv& env);
Result<Lines> collectMemoryPressure(CollectEnv& env);
Result<Lines> collectMemoryUsage(CollectEnv& env);
Result<Lines> collectPageCacheStats(CollectEnv& env);

}  // namespace vela
