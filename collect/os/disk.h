// Disk and filesystem collectors: device latency and queue, the extended iostat table, space
// and inodes per filesystem, read-only mounts, tmpfs usage and per-device I/O counters.
//
// Runs `df`, `iostat` and the shell pipelines around `iostat`, `mount`, `dmesg` and `df`;
// reads /sys/block/*/stat and /proc/diskstats through the file-system root. A missing
// `iostat` gives fallback lines (and latency falls back to the kernel's counters when its
// shell fails); only a failing `df` is an error, for the three space and inode collectors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collect/collector.h"

namespace vela {

// Device latency rows "dev|r_await|w_await" from the pipeline; "no_devices" when none.
Lines parseDiskAwait(std::string_view pipelineOutput);
// One /sys/block/<dev>/stat file; empty when it has fewer than eleven fields.
std::string parseBlockStat(std::string_view device, std::string_view stat);
std::string formatFilesystemStatus(int64_t readOnlyCount, std::string_view messageCount);
// df listings: the first six fields of every qualifying line, the header included.
Lines parseDfTable(std::string_view dfOutput, bool skipTmpfs);
Lines parseIOStat(std::string_view iostatOutput);
Lines parseDiskQueue(std::string_view pipelineOutput);
// Trimmed output split into lines, or the fallback when empty.
Lines parseTmpfsRows(std::string_view pipelineOutput, std::string_view emptyValue);
Lines parseDiskStats(std::string_view diskstats);

Result<Lines> collectDiskAwait(CollectEnv& env);
Result<Lines> collectDiskAwaitFromSys(CollectEnv& env);
Result<Lines> collectFilesystemStatus(CollectEnv& env);
Result<Lines> collectDiskInode(CollectEnv& env);
Result<Lines> collectDiskSpace(CollectEnv& env);
Result<Lines> collectDiskSpaceDetail(CollectEnv& env);
Result<Lines> collectIOStat(CollectEnv& env);
Result<Lines> collectDiskQueueSize(CollectEnv& env);
Result<Lines> collectTmpfsUsage(CollectEnv& env);
Result<Lines> collectTmpfsSpecific(CollectEnv& env);
Result<Lines> collectDiskIOPerDevice(CollectEnv& env);

}  // namespace vela
