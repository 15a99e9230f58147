// The general system parsers: /proc/uptime, /proc/version, `sysctl -a`, /etc/os-release with
// the host name and machine, and the certificate script's report. The input holds the host
// name, os-release, /proc/version and the machine separated by NUL bytes.
#include "collect/os/system.h"
#include "fuzz/fuzz_support.h"

using namespace vela;
using namespace vela::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const OutsideInput in(data, size);

  in.checkLine(parseUptime, "uptime");
  in.checkLine(parseKernelVersion, "kernel version");
  in.checkLine(parseDirtyPagesConfig, "dirty pages");

  constexpr std::time_t kNow = 1767225600;  // 2026-01-01
  auto boot = [](std::string_view text) { return parseSystemBootTime(text, kNow); };
  in.checkLine(boot, "boot time");

  auto part = pieces(data, size, 4);
  std::string info = formatOSInfo(part[0], part[1], part[2], part[3]);
  checkFields(info, 5, "os info has five fields");
  if (in.utf8) check(validUtf8(info), "os info stays UTF-8", info);

  for (const auto& row : parseCertificateReport(in.text)) {
    check(!row.empty(), "no empty certificate row");
  }
  return 0;
}
