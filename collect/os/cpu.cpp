/*
 * Turns processor facts into short text, one line per collector. Each collector fetches its text
 * through env, from a program or from a kernel file, and all but the core count hand it to a pure
 * parser that holds the format rules. Nothing is kept between calls, so the collectors can run in
 * any order. A parser that finds no usable line gives a fixed fallback rather than an error.
 */
#include "collect/os/cpu.h"

#include "common/system.h"
#include "base/text.h"
#include "collect/os/parse_util.h"
#include "collect/outside_text.h"

namespace vela {

using osparse::toFloat;
using osparse::toInt;

std::string parseCPUMHz(std::string_view cpuinfo) {
  for (const auto& line : split(cpuinfo, '\n')) {
    if (!startsWith(line, "cpu MHz")) continue;
    auto parts = split(line, ':');
    if (parts.size() < 2) return "unknown";
    return flattenField(trimSpace(parts[1]));
  }
  return "unknown";
}

std::string parseCPUUsage(std::string_view topOutput) {
  for (const auto& line : split(topOutput, '\n')) {
    size_t label = line.find("Cpu(s)");
    if (label == std::string::npos || fields(line).size() < 2) continue;
    // The user share is the first number after the label, in every form of the summary line:
    // "%Cpu(s):  3.1 us,", "%Cpu(s):100.0 us," (no blank when the number is wide) and the
    // older "Cpu(s):  3.1%us,".
    size_t colon = line.find(':', label);
    // Searching from the colon keeps digits ahead of it out of the result: "%Cpu(s):  3.1 us,  0.7
    // sy" gives "3.1".
    size_t begin = line.find_first_of("0123456789", colon == std::string::npos ? label : colon);
    if (begin == std::string::npos) return "0";
    size_t end = line.find_first_not_of("0123456789.", begin);
    return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }
  return "0";
}

std::string parseMillidegrees(std::string_view text) {
  return sprintf("%.1fC", static_cast<double>(toInt(trimSpace(text))) / 1000.0);
}

std::string parseCPUSteal(std::string_view procStat) {
  for (const auto& line : split(procStat, '\n')) {
    // The blank matters: it selects the total line and passes over "cpu0", "cpu1" and so on.
    if (!startsWith(line, "cpu ")) continue;
    auto f = fields(line);
    if (f.size() < 9) continue;
    double total = 0;
    // Fields 1 to 8 run from user to steal. The guest times after them are left out because the
    // kernel already counts them in user and nice. "cpu 50 0 30 900 10 0 0 10 0 0" gives a total
    // of 1000 and the result "1.00", a share since boot.
    for (size_t i = 1; i <= 8; ++i) total += toFloat(f[i]);
    double steal = toFloat(f[8]);
    return sprintf("%.2f", total > 0 ? steal * 100 / total : 0.0);
  }
  return "0.00";
}

Result<Lines> collectCPUCores(CollectEnv& env) {
  auto out = runChecked(env.runner, {"nproc"});
  if (!out) return fail(out.error());
  return Lines{std::string(trimSpace(*out))};
}

Result<Lines> collectCPUFrequency(CollectEnv& env) {
  auto cpuinfo = runChecked(env.runner, {"cat", "/proc/cpuinfo"});
  if (!cpuinfo) return Lines{"freq=unknown|governor=unknown"};
  std::string governor = "unknown";
  if (auto g = runChecked(env.runner,
                          {"cat", "/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"})) {
    governor = trimSpace(*g);
  }
  return Lines{"freq=" + parseCPUMHz(*cpuinfo) + "MHz|governor=" + governor};
}

Result<Lines> collectCPUUsage(CollectEnv& env) {
  auto out = runChecked(env.runner, {"top", "-bn1"});
  if (!out) return fail(out.error());
  return Lines{parseCPUUsage(*out)};
}

Result<Lines> collectCPUTemperature(CollectEnv& env) {
  static constexpr std::string_view kSensors[] = {
      "/sys/class/thermal/thermal_zone0/temp",
      "/sys/class/hwmon/hwmon0/temp1_input",
      "/sys/devices/platform/coretemp.0/hwmon/hwmon*/temp1_input",
  };
  // The first readable sensor wins, so the order is the preference. A pattern without a match
  // stays as it is, its read fails and the loop goes on.
  for (std::string_view sensor : kSensors) {
    std::string path(sensor);
    if (path.find('*') != std::string::npos) {
      auto matches = env.fs.glob(path);
      if (!matches.empty()) path = matches.front();
    }
    if (auto text = env.fs.readFile(path)) return Lines{parseMillidegrees(*text)};
  }
  return Lines{"no_sensor"};
}

Result<Lines> collectCPUStealTime(CollectEnv& env) {
  auto stat = env.fs.readFile("/proc/stat");
  if (!stat) return Lines{"ERROR"};
  return Lines{parseCPUSteal(*stat)};
}

}  // namespace vela
