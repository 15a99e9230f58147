/*
 * Builds "|"-joined rows about block devices and mounted filesystems. Collectors fetch the text of
 * a program, a shell pipeline or a kernel file, and the parsers pick columns by position and drop
 * rows that are too short. Where a pipeline ends in awk, its program and the parser agree on the
 * row layout, so they have to change together. Latency has two sources: iostat first, and the
 * counters under /sys/block when that pipeline cannot be run. A df table may come back empty,
 * while the iostat and /proc/diskstats parsers put in a fixed line when no row is left.
 */
#include "collect/os/disk.h"

#include "common/system.h"
#include "base/text.h"
#include "collect/os/parse_util.h"
#include "collect/outside_text.h"

namespace vela {

using osparse::toFloat;
using osparse::toInt;

namespace {

// The six df columns of a tmpfs row joined by "|"; a "|" inside a device or mount name turns
// into a blank so that it cannot add a column.
constexpr char kTmpfsColumns[] =
    "awk '{for (i = 1; i <= 6; i++) gsub(/[|]/, \" \", $i); "
    "print $1\"|\"$2\"|\"$3\"|\"$4\"|\"$5\"|\"$6}'";

}  // namespace

Lines parseDiskAwait(std::string_view pipelineOutput) {
  Lines out;
  for (const auto& line : split(trimSpace(pipelineOutput), '\n')) {
    if (line.empty()) continue;
    auto parts = split(line, '|');
    if (parts.size() < 3 || startsWith(parts[0], "loop")) continue;
    out.push_back(sprintf("%s|%.2f|%.2f", parts[0].c_str(), toFloat(parts[1]),
                          toFloat(parts[2])));
    // The cap counts kept rows, so skipped loop devices do not use it up.
    if (out.size() == 10) break;
  }
  if (out.empty()) out.push_back("no_devices");
  return out;
}

std::string parseBlockStat(std::string_view device, std::string_view stat) {
  auto f = fields(stat);
  // Read count and read time are fields 0 and 3, write count and write time 4 and 7, with times in
  // milliseconds. 200 reads in 500 ms and no writes give "sda|2.50|0.00". The counters are running
  // totals, so this is a long-term average and not the current latency.
  if (f.size() < 11) return {};
  auto average = [](int64_t timeMs, int64_t count) {
    return count < 1 ? 0.0 : static_cast<double>(timeMs) / static_cast<double>(count);
  };
  return sprintf("%s|%.2f|%.2f", flattenField(device).c_str(), average(toInt(f[3]), toInt(f[0])),
                 average(toInt(f[7]), toInt(f[4])));
}

std::string formatFilesystemStatus(int64_t readOnlyCount, std::string_view messageCount) {
  int64_t messages = toInt(trimSpace(messageCount));
  // A read-only mount outranks the messages: 2 mounts and "3" give "2_ro|3|CRITICAL", while 0
  // mounts and "3" give "all_rw|3|WARNING".
  if (readOnlyCount > 0) {
    return sprintf("%lld_ro|%lld|CRITICAL", static_cast<long long>(readOnlyCount),
                   static_cast<long long>(messages));
  }
  return sprintf("all_rw|%lld|%s", static_cast<long long>(messages),
                 messages < 1 ? "OK" : "WARNING");
}

Lines parseDfTable(std::string_view dfOutput, bool skipTmpfs) {
  Lines out;
  for (const auto& line : split(dfOutput, '\n')) {
    if (line.empty() || line.find("udev") != std::string::npos) continue;
    if (skipTmpfs && line.find("tmpfs") != std::string::npos) continue;
    auto f = fields(line);
    if (f.size() < 6) continue;
    // The header ends in "Mounted on" and so splits into seven fields; cutting to six keeps it in
    // line with the data rows.
    f.resize(6);
    for (auto& field : f) field = flattenField(field);  // device and mount names are free text
    out.push_back(join(f, "|"));
  }
  return out;
}

Lines parseIOStat(std::string_view iostatOutput) {
  Lines out;
  bool inTable = false;
  for (const auto& line : split(iostatOutput, '\n')) {
    if (startsWith(line, "Device")) {
      inTable = true;
      continue;
    }
    if (!inTable || trimSpace(line).empty()) continue;
    auto f = outsideFields(line);
    // Column 13 is the highest one used, so a row needs 14 fields; a table with fewer columns ends
    // in the fallback line.
    if (f.size() < 14) continue;
    out.push_back(f[0] + "|" + f[1] + "|" + f[2] + "|" + f[3] + "|" + f[4] + "|" + f[8] + "|" +
                  f[10] + "|" + f[13]);
  }
  if (out.empty()) out.push_back("Device|r/s|rkB/s|rrqm/s|iostat not available");
  return out;
}

Lines parseDiskQueue(std::string_view pipelineOutput) {
  Lines out;
  for (const auto& line : split(trimSpace(pipelineOutput), '\n')) {
    // The awk step of collectDiskQueueSize writes this label into each row, so a line without it
    // is not a row of that pipeline.
    if (line.empty() || line.find("avgqu-sz=") == std::string::npos) continue;
    out.push_back(line);
    if (out.size() == 10) break;
  }
  if (out.empty()) out.push_back("no_queue_data");
  return out;
}

Lines parseTmpfsRows(std::string_view pipelineOutput, std::string_view emptyValue) {
  auto trimmed = trimSpace(pipelineOutput);
  if (trimmed.empty()) return Lines{std::string(emptyValue)};
  return split(trimmed, '\n');
}

Lines parseDiskStats(std::string_view diskstats) {
  Lines out;
  for (const auto& line : split(diskstats, '\n')) {
    auto f = outsideFields(line);
    // Three identifying fields and eleven counters make 14. The row holds name, reads, sectors
    // read, writes and sectors written: "8 0 sda 100 5 2000 30 50 2 800 ..." gives
    // "sda|100|2000|50|800".
    if (f.size() < 14 || startsWith(f[2], "loop") || startsWith(f[2], "ram")) continue;
    out.push_back(f[2] + "|" + f[3] + "|" + f[5] + "|" + f[7] + "|" + f[9]);
  }
  if (out.empty()) out.push_back("no_devices");
  return out;
}

Result<Lines> collectDiskAwait(CollectEnv& env) {
  auto out = runCommand(env.runner,
                        "iostat -dx 1 2 | grep -E '^(sd|nvme|dm-|loop)' | tail -n +2 | "
                        "awk '{print $1\"|\"$10\"|\"$11}'");
  // Only an error from runCommand leads to the kernel counters; a run that succeeds without rows
  // gives "no_devices".
  if (!out) return collectDiskAwaitFromSys(env);
  return parseDiskAwait(*out);
}

Result<Lines> collectDiskAwaitFromSys(CollectEnv& env) {
  Lines out;
  for (const auto& statPath : env.fs.glob("/sys/block/*/stat")) {
    // The device is the directory that holds the stat file.
    auto dir = statPath.substr(0, statPath.rfind('/'));
    auto device = dir.substr(dir.rfind('/') + 1);
    if (startsWith(device, "loop")) continue;
    auto stat = env.fs.readFile(statPath);
    if (!stat) continue;
    if (auto line = parseBlockStat(device, *stat); !line.empty()) out.push_back(line);
  }
  if (out.empty()) out.push_back("no_devices");
  return out;
}

Result<Lines> collectFilesystemStatus(CollectEnv& env) {
  auto readOnly = runCommand(env.runner, "mount | grep -E 'ro,|,ro' | wc -l");
  if (!readOnly) return Lines{"ERROR"};
  auto messages =
      runCommand(env.runner, "dmesg | grep -i 'filesystem error\\|read-only' | tail -5 | wc -l");
  // A failed dmesg pipeline is passed on as empty text, so the mount answer is still reported.
  return Lines{formatFilesystemStatus(toInt(trimSpace(*readOnly)), messages.value_or(""))};
}

Result<Lines> collectDiskInode(CollectEnv& env) {
  auto out = runChecked(env.runner, {"df", "-i"});
  if (!out) return fail(out.error());
  return parseDfTable(*out, false);
}

Result<Lines> collectDiskSpace(CollectEnv& env) {
  auto out = runChecked(env.runner, {"df", "-h"});
  if (!out) return fail(out.error());
  return parseDfTable(*out, false);
}

Result<Lines> collectDiskSpaceDetail(CollectEnv& env) {
  // -P keeps each filesystem on one line; a long device name wrapped onto its own line would fail
  // the six-field test.
  auto out = runChecked(env.runner, {"df", "-hP"});
  if (!out) return fail(out.error());
  return parseDfTable(*out, true);
}

Result<Lines> collectIOStat(CollectEnv& env) {
  auto out = runChecked(env.runner, {"iostat", "-dx", "1", "1"});
  if (!out) return Lines{"iostat not available"};
  return parseIOStat(*out);
}

Result<Lines> collectDiskQueueSize(CollectEnv& env) {
  auto out = runCommand(env.runner,
                        "iostat -x 1 2 | grep -E '^(sd|nvme|dm-|loop)' | tail -n +2 | "
                        "awk '{print $1\"|avgqu-sz=\"$9}'");
  if (!out) return Lines{"iostat_not_available"};
  return parseDiskQueue(*out);
}

Result<Lines> collectTmpfsUsage(CollectEnv& env) {
  auto out = runCommand(env.runner, std::string("df -h | grep tmpfs | ") + kTmpfsColumns);
  if (!out) return Lines{"ERROR"};
  return parseTmpfsRows(*out, "NO_TMPFS");
}

Result<Lines> collectTmpfsSpecific(CollectEnv& env) {
  auto out = runCommand(
      env.runner, std::string("df -h | grep tmpfs | grep -E '/tmp|/dev/shm|/run' | ") + kTmpfsColumns);
  if (!out) return Lines{"ERROR"};
  return parseTmpfsRows(*out, "NO_SPECIFIC_TMPFS");
}

Result<Lines> collectDiskIOPerDevice(CollectEnv& env) {
  auto diskstats = env.fs.readFile("/proc/diskstats");
  // An unreadable file gives no lines at all, unlike a readable one without devices, which gives
  // "no_devices".
  if (!diskstats) return Lines{};
  return parseDiskStats(*diskstats);
}

}  // namespace vela
