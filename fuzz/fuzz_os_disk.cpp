// The disk parsers: the latency and queue pipelines, /sys/block/*/stat, df, iostat, the tmpfs
// pipeline and /proc/diskstats.
#include "collect/os/disk.h"
#include "fuzz/fuzz_support.h"

using namespace vela;
using namespace vela::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string twin = withoutBars(input);
  const bool utf8 = validUtf8(input);

  // Pipelines whose own output separates fields with "|": every row keeps its layout.
  for (const auto& row : parseDiskAwait(input)) {
    if (row != "no_devices") checkFields(row, 3, "disk await row has three fields");
  }
  auto queue = parseDiskQueue(input);
  check(!queue.empty() && queue.size() <= 10, "disk queue has one to ten rows");
  for (const auto& row : queue) {
    if (row != "no_queue_data") check(row.find("avgqu-sz=") != std::string::npos, "queue row", row);
  }
  check(!parseTmpfsRows(input, "no_tmpfs").empty(), "tmpfs gives a row or its fallback");

  // Program output and kernel files: a "|" in them never adds a field.
  checkSameShape(parseBlockStat("sda", input), parseBlockStat("sda", twin), "block stat");
  for (bool skipTmpfs : {false, true}) {
    auto df = parseDfTable(input, skipTmpfs);
    checkSameShape(df, parseDfTable(twin, skipTmpfs), "df table");
    for (const auto& row : df) {
      checkFields(row, 6, "df row has six fields");
      if (utf8) check(validUtf8(row), "df row stays UTF-8", row);
    }
  }
  auto iostat = parseIOStat(input);
  checkSameShape(iostat, parseIOStat(twin), "iostat table");
  auto diskstats = parseDiskStats(input);
  checkSameShape(diskstats, parseDiskStats(twin), "diskstats");
  if (utf8) {
    for (const auto& row : iostat) check(validUtf8(row), "iostat row stays UTF-8", row);
    for (const auto& row : diskstats) check(validUtf8(row), "diskstats row stays UTF-8", row);
  }
  checkSameShape(formatFilesystemStatus(0, input), formatFilesystemStatus(0, twin),
                 "filesystem status");
  return 0;
}
