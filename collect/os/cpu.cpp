#include "collect/os/cpu.h"

#include "common/system.h"
#include "base/text.h"
#include "collect/os/parse_util.h"

namespace vela {

using osparse::toFloat;
using osparse::toInt;

std::string parseCPUMHz(std::string_view cpuinfo) {
  for (const auto& line : split(cpuinfo, '\n')) {
    if (!startsWith(line, "cpu MHz")) continue;
    auto parts = split(line, ':');
    if (parts.size() < 2) return "unknown";
    return std::string(trimSpace(parts[1]));
  }
  return "unknown";
}

std::string parseCPUUsage(std::string_view topOutput) {
  for (const auto& line : split(topOutput, '\n')) {
    if (line.find("Cpu(s)") == std::string::npos) continue;
    auto f = fields(line);
    if (f.size() < 2) continue;
    // Older top glues the unit to the number ("3.1%us,"), newer top writes "3.1 us,".
    std::string value = f[1];
    if (value.size() > 3 && endsWith(value, "%us,")) value.resize(value.size() - 4);
    return value;
  }
  return "0";
}

std::string parseMillidegrees(std::string_view text) {
  return sprintf("%.1fC", static_cast<double>(toInt(trimSpace(text))) / 1000.0);
}

std::string parseCPUSteal(std::string_view procStat) {
  for (const auto& line : split(procStat, '\n')) {
    if (!startsWith(line, "cpu ")) continue;
    auto f = fields(line);
    if (f.size() < 9) continue;
    double total = 0;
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
