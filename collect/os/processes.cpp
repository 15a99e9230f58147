/*
 * Turns process and kernel counters into "|"-separated payload lines. The collectors fetch text
 * through CollectEnv, from a program or from /proc, and apart from the zombie and scheduler ones
 * pass it to a parse function that works on text alone. Parsers that copy words into a line as
 * they stand take them through outsideFields or flattenField, so a value cannot add a field. Text
 * that cannot be fetched is handled in the collector, text that is too short in the parser.
 */
#include "collect/os/processes.h"

#include <algorithm>
#include <limits>

#include "common/system.h"
#include "base/text.h"
#include "collect/os/parse_util.h"
#include "collect/outside_text.h"

namespace vela {

using osparse::toInt;

namespace {

// Field 2 of the first line of /proc/stat that begins with `prefix` and has two fields.
std::string procStatCounter(std::string_view procStat, std::string_view prefix) {
  // A matching line with a single field does not end the search, since a later one may still
  // supply the value; empty means that none did.
  for (const auto& line : split(procStat, '\n')) {
    if (!startsWith(line, prefix)) continue;
    auto f = outsideFields(line);
    if (f.size() >= 2) return f[1];
  }
  return {};
}

Result<Lines> topProcessesBy(CollectEnv& env, const char* commandLine) {
  auto out = runCommand(env.runner, commandLine);
  if (!out) return Lines{"ERROR"};
  return parseTopProcessRows(*out);
}

}  // namespace

// Expects the rows of uniq -c: a count, then a state such as "Ss" or "R+". The output order is
// that of kStates, and states with other first letters are left out.
std::string parseProcessStates(std::string_view uniqCounts) {
  static constexpr char kStates[] = {'R', 'S', 'D', 'Z', 'T', 'I'};
  int64_t counts[6] = {};
  for (const auto& line : split(uniqCounts, '\n')) {
    auto f = fields(line);
    if (f.size() < 2) continue;
    // A count of processes is never negative, and a sum past the largest count stays there
    // instead of overflowing.
    int64_t count = std::max<int64_t>(toInt(f[0]), 0);
    for (size_t i = 0; i < 6; ++i) {
      // Only the first letter decides, so "12 Ss" and "30 S" both go to S and add up to 42.
      if (f[1][0] != kStates[i]) continue;
      if (__builtin_add_overflow(counts[i], count, &counts[i])) {
        counts[i] = std::numeric_limits<int64_t>::max();
      }
    }
  }
  return sprintf("%lld|%lld|%lld|%lld|%lld|%lld", static_cast<long long>(counts[0]),
                 static_cast<long long>(counts[1]), static_cast<long long>(counts[2]),
                 static_cast<long long>(counts[3]), static_cast<long long>(counts[4]),
                 static_cast<long long>(counts[5]));
}

std::string parseContextSwitches(std::string_view procStat) {
  std::string value = procStatCounter(procStat, "ctxt ");
  return value.empty() ? "ERROR" : value + "_switches";
}

// After the total, the intr line goes on with one number per interrupt source; field 2 is the
// total, so the rest is ignored.
std::string parseInterrupts(std::string_view procStat) {
  std::string value = procStatCounter(procStat, "intr ");
  return value.empty() ? "ERROR" : value + "_total";
}

// "9344 0 810000" gives system_fds=9344/810000: allocated handles and the limit, without the
// middle number. With fewer than three fields the fallback line replaces postgresCount as well.
std::string parseFileNr(std::string_view postgresCount, std::string_view fileNr) {
  auto f = outsideFields(fileNr);
  if (f.size() < 3) return "postgres_fds=0|system_fds=0/0";
  return "postgres_fds=" + flattenField(postgresCount) + "|system_fds=" + f[0] + "/" + f[2];
}

std::string parseLoadAverage(std::string_view uptimeOutput) {
  size_t pos = uptimeOutput.find("load average:");
  if (pos == std::string_view::npos) return "0|0|0";
  auto rest = trimSpace(uptimeOutput.substr(pos + std::string_view("load average:").size()));
  // The averages are separated by ", "; a "|" inside one of them must not separate as well.
  std::vector<std::string> averages;
  for (size_t start = 0;;) {
    // Searching for a comma plus a blank keeps decimal commas whole: "0,52, 0,58, 0,59" gives
    // 0,52|0,58|0,59.
    size_t comma = rest.find(", ", start);
    // For the last average comma is npos; npos - start still reaches past the end, and substr cuts
    // the length to what remains.
    averages.push_back(flattenField(rest.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 2;
  }
  return join(averages, "|");
}

std::string parseNUMANodes(std::string_view numactlOutput) {
  int64_t nodes = 0;
  for (const auto& line : split(numactlOutput, '\n')) {
    if (!startsWith(line, "available:")) continue;
    auto f = fields(line);
    if (f.size() >= 2) nodes = toInt(f[1]);
    break;
  }
  return sprintf("%lld_nodes|numa_enabled", static_cast<long long>(nodes));
}

// A header and two process lines split into four pieces, so 4 - 2 = 2. Output too short for the
// subtraction is clamped to 0.
std::string parseProcessCount(std::string_view psOutput) {
  // Header and the empty piece after the last line feed are not processes.
  int64_t count = static_cast<int64_t>(split(psOutput, '\n').size()) - 2;
  return std::to_string(count < 0 ? 0 : count);
}

// "0.52 0.58 0.59 2/345 6789" gives 0.52|0.58|0.59|2/345; the fifth word must be present but is
// not reported.
std::string parseSystemLoad(std::string_view loadavg) {
  auto f = outsideFields(loadavg);
  if (f.size() < 5) return "0|0|0|0/0";
  return f[0] + "|" + f[1] + "|" + f[2] + "|" + f[3];
}

Lines parseTopProcessRows(std::string_view rows) {
  Lines out;
  auto all = split(trimSpace(rows), '\n');
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].empty()) continue;
    // Each row is command "|" percentage; the percentage follows the last "|", so a "|" in the
    // process name stays inside the name's field.
    size_t bar = all[i].rfind('|');
    std::string row = bar == std::string::npos
                          ? flattenField(all[i])
                          : flattenField(all[i].substr(0, bar)) + "|" +
                                flattenField(all[i].substr(bar + 1));
    // The rank comes from the row's position, so a skipped empty row leaves a gap in the
    // numbering.
    out.push_back(sprintf("top%zu|%s", i + 1, row.c_str()));
  }
  if (out.empty()) out.push_back("no_processes");
  return out;
}

Lines parseTopProcessListing(std::string_view psOutput, std::string_view kind) {
  Lines out;
  auto all = split(psOutput, '\n');
  // Starting at 1 passes over the header. The limit counts accepted lines, so skipped rows do not
  // use up the ten.
  for (size_t i = 1; i < all.size() && out.size() < 10; ++i) {
    if (all[i].empty()) continue;
    auto f = outsideFields(all[i]);
    if (f.size() < 11) continue;
    // ps aux prints ten columns before the command, and the command may hold blanks, so everything
    // from word 11 on belongs to it; runs of blanks shrink to one.
    std::string command = join(std::vector<std::string>(f.begin() + 10, f.end()), " ");
    // The cut yields a view into command; flattenField copies it into a new string before the
    // assignment replaces what the view points at.
    command = flattenField(cutAtCharBoundary(command, 50));
    out.push_back(std::string(kind) + "|" + f[1] + "|" + f[0] + "|" + f[2] + "|" +
                  f[3] + "|" + command);
  }
  return out;
}

std::string parseFailedServices(std::string_view count) {
  std::string text = flattenField(trimSpace(count));
  return text + "_failed|" + (toInt(text) < 1 ? "OK" : "ALERT");
}

Result<Lines> collectZombieProcesses(CollectEnv& env) {
  // The second grep drops the first one, whose own command line contains <defunct> and would be
  // counted.
  auto out = runCommand(env.runner, "ps aux | grep '<defunct>' | grep -v grep | wc -l");
  if (!out) return Lines{"ERROR"};
  return Lines{std::string(trimSpace(*out)) + "_zombies"};
}

Result<Lines> collectProcessStates(CollectEnv& env) {
  auto out = runCommand(env.runner, "ps aux | awk '{print $8}' | sort | uniq -c");
  if (!out) return Lines{"ERROR"};
  return Lines{parseProcessStates(*out)};
}

Result<Lines> collectContextSwitches(CollectEnv& env) {
  auto stat = env.fs.readFile("/proc/stat");
  if (!stat) return Lines{"ERROR"};
  return Lines{parseContextSwitches(*stat)};
}

Result<Lines> collectInterruptsRate(CollectEnv& env) {
  auto stat = env.fs.readFile("/proc/stat");
  if (!stat) return Lines{"ERROR"};
  return Lines{parseInterrupts(*stat)};
}

Result<Lines> collectFDUsage(CollectEnv& env) {
  // pgrep runs directly, not from a shell: a shell whose command line holds the pattern would
  // match it and be counted when no writer is visible. pgrep leaves itself out.
  std::string postgresCount = "0";
  if (auto pids = runChecked(env.runner, {"pgrep", "-f", "postgres.*writer"})) {
    auto first = fields(*pids);
    if (!first.empty()) {
      // Each entry here is one open descriptor of the first process found. Without a match or a
      // readable directory the count stays "0".
      if (auto fds = env.fs.listDir("/proc/" + first[0] + "/fd")) {
        postgresCount = std::to_string(fds->size());
      }
    }
  }
  auto fileNr = runChecked(env.runner, {"cat", "/proc/sys/fs/file-nr"});
  if (!fileNr) return Lines{"postgres_fds=0|system_fds=0/0"};
  return Lines{parseFileNr(postgresCount, *fileNr)};
}

Result<Lines> collectLoadAverage(CollectEnv& env) {
  auto out = runChecked(env.runner, {"uptime"});
  if (!out) return fail(out.error());
  return Lines{parseLoadAverage(*out)};
}

Result<Lines> collectNUMAStats(CollectEnv& env) {
  auto out = runChecked(env.runner, {"numactl", "--hardware"});
  if (!out) return Lines{"Per-node=numastat"};
  return Lines{parseNUMANodes(*out)};
}

Result<Lines> collectProcessCount(CollectEnv& env) {
  auto out = runChecked(env.runner, {"ps", "aux"});
  if (!out) return fail(out.error());
  return Lines{parseProcessCount(*out)};
}

Result<Lines> collectSchedulerStats(CollectEnv& env) {
  if (runChecked(env.runner, {"cat", "/proc/schedstat"})) return Lines{"scheduler_stats_available"};
  return Lines{"scheduler_stats_not_available"};
}

Result<Lines> collectSystemLoad(CollectEnv& env) {
  auto out = runChecked(env.runner, {"cat", "/proc/loadavg"});
  if (!out) return fail(out.error());
  return Lines{parseSystemLoad(*out)};
}

// In a ps aux row word 11 starts the command and word 4 is the memory share. head -6 keeps the
// header and five rows; tail -5 then removes the header.
Result<Lines> collectTopProcessesMem(CollectEnv& env) {
  return topProcessesBy(
      env, "ps aux --sort=-%mem | head -6 | tail -5 | awk '{print $11\"|\"$4}'");
}

Result<Lines> collectTopProcessesCPU(CollectEnv& env) {
  return topProcessesBy(
      env, "ps aux --sort=-%cpu | head -6 | tail -5 | awk '{print $11\"|\"$3}'");
}

Result<Lines> collectFailedServices(CollectEnv& env) {
  auto out = runCommand(env.runner, "systemctl list-units --failed --no-legend | wc -l");
  if (!out) return Lines{"no_systemd"};
  return Lines{parseFailedServices(*out)};
}

Result<Lines> collectTopProcesses(CollectEnv& env) {
  // The CPU listing decides: without it the result is empty and the memory listing is not
  // requested. If only the memory listing fails, the CPU lines stand alone.
  auto byCPU = runChecked(env.runner, {"ps", "aux", "--sort=-pcpu"});
  if (!byCPU) return Lines{};
  Lines out = parseTopProcessListing(*byCPU, "CPU");
  if (auto byMem = runChecked(env.runner, {"ps", "aux", "--sort=-pmem"})) {
    for (auto& line : parseTopProcessListing(*byMem, "MEM")) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace vela
