// Process and scheduler collectors: zombies, process states and counts, context switches and
// interrupts, descriptor usage, load, NUMA layout, scheduler statistics, the top processes by
// memory and CPU, and the failed-service count.
//
// Reads /proc/stat through the file-system root; runs `ps`, `uptime`, `numactl`, `cat` and
// the shell pipelines around `ps`, `pgrep` and `systemctl`. Failures are mostly fallback
// values ("ERROR", "0", "no_systemd", ...); a failing `uptime`, `ps aux` or
// `cat /proc/loadavg` is an error.
#pragma once

#include <string>
#include <string_view>

#include "collect/collector.h"

namespace vela {

std::string parseProcessStates(std::string_view uniqCounts);
std::string parseContextSwitches(std::string_view procStat);  // "ERROR" without a ctxt line
std::string parseInterrupts(std::string_view procStat);       // "ERROR" without an intr line
std::string parseFileNr(std::string_view postgresCount, std::string_view fileNr);
std::string parseLoadAverage(std::string_view uptimeOutput);
std::string parseNUMANodes(std::string_view numactlOutput);
std::string parseProcessCount(std::string_view psOutput);
std::string parseSystemLoad(std::string_view loadavg);
// "top1|..." to "top5|..." from the pipeline's rows; "no_processes" when there are none.
Lines parseTopProcessRows(std::string_view rows);
// CPU or MEM lines of the top_processes listing, at most ten.
Lines parseTopProcessListing(std::string_view psOutput, std::string_view kind);
std::string parseFailedServices(std::string_view count);

Result<Lines> collectZombieProcesses(CollectEnv& env);
Result<Lines> collectProcessStates(CollectEnv& env);
Result<Lines> collectContextSwitches(CollectEnv& env);
Result<Lines> collectInterruptsRate(CollectEnv& env);
Result<Lines> collectFDUsage(CollectEnv& env);
Result<Lines> collectLoadAverage(CollectEnv& env);
Result<Lines> collectNUMAStats(CollectEnv& env);
Result<Lines> collectProcessCount(CollectEnv& env);
Result<Lines> collectSchedulerStats(CollectEnv& env);
Result<Lines> collectSystemLoad(CollectEnv& env);
Result<Lines> collectTopProcessesMem(CollectEnv& env);
Result<Lines> collectTopProcessesCPU(CollectEnv& env);
Result<Lines> collectFailedServices(CollectEnv& env);
Result<Lines> collectTopProcesses(CollectEnv& env);

}  // namespace vela
