/*
 * Condenses memory figures into one line per collector. The collectors based on /proc/meminfo read
 * the file afresh on each call, and their parsers find values by key, in kB. A key that is absent
 * counts as 0, so the result does not tell it from a real zero. The vmstat, free and pressure
 * texts come from programs instead, and each collector decides whether a failed run becomes a
 * fallback line or an error.
 */
#include "collect/os/memory.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "collect/os/parse_util.h"
#include "collect/outside_text.h"

namespace vela {

using osparse::toFloat;
using osparse::toInt;

namespace {

// Same shape as parseMemoryPressure builds, with "=" between the two averages, so readers have one
// form to handle.
constexpr const char* kDefaultPressure = "someavg10=0.00=avg60=0.00|fullavg10=0.00=avg60=0.00";

// Field 2 of the first line that begins with `key` and has at least two fields, in kB.
int64_t meminfoValue(std::string_view meminfo, std::string_view key) {
  // The key must stand at the start of the line, so a search for "Cached:" does not stop at
  // "SwapCached:".
  for (const auto& line : split(meminfo, '\n')) {
    auto f = fields(line);
    if (f.size() >= 2 && startsWith(line, key)) return toInt(f[1]);
  }
  return 0;
}

}  // namespace

std::string parseSwapActivity(std::string_view vmstatOutput) {
  auto all = split(vmstatOutput, '\n');
  if (all.size() < 4) return "ERROR";
  // The fourth line is the second sample: the first reports averages since boot.
  auto f = outsideFields(all[3]);
  if (f.size() < 8) return "ERROR";
  return "in=" + f[6] + "|out=" + f[7];
}

std::string parseMemoryBuffers(std::string_view meminfo) {
  int64_t buffers = meminfoValue(meminfo, "Buffers:");
  int64_t cached = meminfoValue(meminfo, "Cached:");
  int64_t available = meminfoValue(meminfo, "MemAvailable:");
  // Buffers and cache are in whole MB, rounded down, and available memory is in GB: 204800,
  // 1048576 and 8388608 kB give "200|1024|8.0".
  return sprintf("%lld|%lld|%.1f", static_cast<long long>(buffers / 1024),
                 static_cast<long long>(cached / 1024),
                 static_cast<double>(available) / 1024.0 / 1024.0);
}

std::string parseSwapUsage(std::string_view meminfo) {
  // The kernel's counters are never negative; a negative one is garbage, and taking it as 0
  // keeps the subtraction below from overflowing.
  int64_t total = std::max<int64_t>(meminfoValue(meminfo, "SwapTotal:"), 0);
  int64_t free = std::max<int64_t>(meminfoValue(meminfo, "SwapFree:"), 0);
  // Must come before the percentage, which divides by the total. With 2097152 kB in all and
  // 1572864 free, 524288 are used, which gives "2048|512|25.0".
  if (total == 0) return "no_swap";
  int64_t used = total - free;
  return sprintf("%lld|%lld|%.1f", static_cast<long long>(total / 1024),
                 static_cast<long long>(used / 1024),
                 static_cast<double>(used) * 100.0 / static_cast<double>(total));
}

std::string parseMemoryPressure(std::string_view pressure) {
  std::vector<std::string> parts;
  for (const auto& line : split(pressure, '\n')) {
    if (!startsWith(line, "some") && !startsWith(line, "full")) continue;
    auto f = outsideFields(line);
    if (f.size() < 3) continue;
    std::string avg10, avg60;
    for (size_t i = 1; i < f.size(); ++i) {
      if (startsWith(f[i], "avg10=")) avg10 = f[i].substr(6);
      if (startsWith(f[i], "avg60=")) avg60 = f[i].substr(6);
    }
    // "some avg10=0.12 avg60=0.05 avg300=0.01 total=900" becomes "someavg10=0.12=avg60=0.05"; the
    // other values are dropped.
    parts.push_back(f[0] + "avg10=" + avg10 + "=avg60=" + avg60);
  }
  if (parts.empty()) return kDefaultPressure;
  return join(parts, "|");
}

std::string parseMemoryUsage(std::string_view freeOutput) {
  for (const auto& line : split(freeOutput, '\n')) {
    if (!startsWith(line, "Mem:")) continue;
    auto f = fields(line);
    if (f.size() < 3) continue;
    double total = toFloat(f[1]);
    // A zero total would be a divisor below. "Mem: 16000 4000 ..." gives "16000|4000|25.00".
    if (total <= 0) continue;
    double used = toFloat(f[2]);
    return sprintf("%.0f|%.0f|%.2f", total, used, used / total * 100);
  }
  return "0|0|0";
}

std::string parsePageCacheStats(std::string_view meminfo) {
  static constexpr const char* kKeys[] = {"Cached:", "SwapCached:", "Dirty:", "Writeback:",
                                          "AnonPages:"};
  std::map<std::string, std::string> values;
  for (const auto& line : split(meminfo, '\n')) {
    auto f = outsideFields(line);
    if (f.size() < 2) continue;
    for (const char* key : kKeys) {
      if (f[0] == key) values[key] = f[1];
    }
  }
  std::vector<std::string> parts;
  // Walking kKeys rather than the map fixes the output order, and a key missing from the file is
  // still written, as in "Dirty:0". The key's own colon is the separator, and the values stay in
  // kB.
  for (const char* key : kKeys) {
    auto it = values.find(key);
    parts.push_back(std::string(key) + (it == values.end() ? "0" : it->second));
  }
  return join(parts, "|");
}

Result<Lines> collectSwapActivity(CollectEnv& env) {
  // Two samples are needed because parseSwapActivity reads the second; a single one would end in
  // "ERROR".
  auto out = runChecked(env.runner, {"vmstat", "1", "2"});
  if (!out) return Lines{"ERROR"};
  return Lines{parseSwapActivity(*out)};
}

Result<Lines> collectMemoryBuffers(CollectEnv& env) {
  auto meminfo = env.fs.readFile("/proc/meminfo");
  if (!meminfo) return Lines{"ERROR"};
  return Lines{parseMemoryBuffers(*meminfo)};
}

Result<Lines> collectSwapUsage(CollectEnv& env) {
  auto meminfo = env.fs.readFile("/proc/meminfo");
  if (!meminfo) return Lines{"ERROR"};
  return Lines{parseSwapUsage(*meminfo)};
}

Result<Lines> collectMemoryPressure(CollectEnv& env) {
  auto out = runChecked(env.runner, {"cat", "/proc/pressure/memory"});
  // Kernels without pressure accounting lack this file, and such hosts are reported with zero
  // pressure.
  if (!out) return Lines{kDefaultPressure};
  return Lines{parseMemoryPressure(*out)};
}

Result<Lines> collectMemoryUsage(CollectEnv& env) {
  auto out = runChecked(env.runner, {"free", "-m"});
  if (!out) return fail(out.error());
  return Lines{parseMemoryUsage(*out)};
}

Result<Lines> collectPageCacheStats(CollectEnv& env) {
  auto meminfo = env.fs.readFile("/proc/meminfo");
  if (!meminfo) return fail(meminfo.error());
  return Lines{parsePageCacheStats(*meminfo)};
}

}  // namespace vela
