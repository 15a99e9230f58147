// The disk parsers: the latency and queue pipelines, /sys/block/*/stat, df, iostat, the tmpfs
// pipeline and /proc/diskstats.
#include "collect/os/disk.h"
#include "fuzz/fuzz_support.h"

using namespace vela;
using namespace vela::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const OutsideInput in(data, size);

  // Pipelines whose own output separates fields with "|": every row keeps its layout.
  for (const auto& row : parseDiskAwait(in.text)) {
    if (row != "no_devices") checkFields(row, 3, "disk await row has three fields");
  }
  auto queue = parseDiskQueue(in.text);
  check(!queue.empty() && queue.size() <= 10, "disk queue has one to ten rows");
  for (const auto& row : queue) {
    if (row != "no_queue_data") check(row.find("avgqu-sz=") != std::string::npos, "queue row", row);
  }
  check(!parseTmpfsRows(in.text, "no_tmpfs").empty(), "tmpfs gives a row or its fallback");

  // Program output and kernel files: a "|" in them never adds a field.
  checkSameShape(parseBlockStat("sda", in.text), parseBlockStat("sda", in.twin), "block stat");
  for (bool skipTmpfs : {false, true}) {
    auto df = parseDfTable(in.text, skipTmpfs);
    checkSameShape(df, parseDfTable(in.twin, skipTmpfs), "df table");
    for (const auto& row : df) {
      checkFields(row, 6, "df row has six fields");
      if (in.utf8) check(validUtf8(row), "df row stays UTF-8", row);
    }
  }
  auto iostat = parseIOStat(in.text);
  checkSameShape(iostat, parseIOStat(in.twin), "iostat table");
  auto diskstats = parseDiskStats(in.text);
  checkSameShape(diskstats, parseDiskStats(in.twin), "diskstats");
  if (in.utf8) {
    for (const auto& row : iostat) check(validUtf8(row), "iostat row stays UTF-8", row);
    for (const auto& row : diskstats) check(validUtf8(row), "diskstats row stays UTF-8", row);
  }
  checkSameShape(formatFilesystemStatus(0, in.text), formatFilesystemStatus(0, in.twin),
                 "filesystem status");
  return 0;
}
