/*
 * Checks the process collectors: state counts, kernel counters, descriptor usage, load, process
 * rankings, zombies and failed services. Parsers are fed literal listings; collectors get the same
 * kind of text through the TestEnv runner, keyed by the exact command line, or files below a
 * fixture or scratch root. A change to a pipeline in a collector therefore has to be repeated in
 * the string served here. A command that was not served fails, and each collector has its own
 * answer to that, from "ERROR" to an empty list.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "collect/os/processes.h"
#include "support/collect_env.h"
#include "support/scratch.h"

namespace vela {
namespace {

using testing::fixturePath;
using testing::TestEnv;

TEST(ProcessStates, CountsSixStatesAndTheListingHeader) {
  // uniq -c output of the STAT column; the header word STAT counts as one S.
  const char* counts = "      3 I<\n      1 R+\n     40 S\n      5 Ss\n      1 STAT\n"
                       "      2 D\n      1 Z\n      1 T\n      4 X\n      2 <\n";
  // The first letter picks the state and modifiers are ignored, so S gets 40 + 5 + 1 = 46 from S,
  // Ss and the header word. The four X and the two entries that start with "<" belong to none of
  // the six fields.
  EXPECT_EQ(parseProcessStates(counts), "1|46|2|1|1|3");
  EXPECT_EQ(parseProcessStates(""), "0|0|0|0|0|0");
  // Garbage counts: a negative one counts nothing, a sum too large for a count stays at the
  // largest one.
  EXPECT_EQ(parseProcessStates("9223372036854775807 S\n1 S\n-5 R\n"),
            "0|9223372036854775807|0|0|0|0");

  TestEnv t;
  t.runner.serve("ps aux | awk '{print $8}' | sort | uniq -c", counts);
  EXPECT_EQ(collectProcessStates(t.env), Lines{"1|46|2|1|1|3"});
  TestEnv broken;
  EXPECT_EQ(collectProcessStates(broken.env), Lines{"ERROR"});
}

TEST(ProcStatCounters, ContextSwitchesAndInterrupts) {
  TestEnv t(fixturePath("os/proc_stat"));
  EXPECT_EQ(collectContextSwitches(t.env), Lines{"987654_switches"});
  // The interrupt figure is the running total from a single reading, as the suffix says, not a
  // rate over time.
  EXPECT_EQ(collectInterruptsRate(t.env), Lines{"1234567_total"});
  // The key is there but has no number after it, which counts as an error and not as 0.
  EXPECT_EQ(parseContextSwitches("cpu 1 2\nctxt\n"), "ERROR");
  EXPECT_EQ(parseInterrupts("cpu 1 2\n"), "ERROR");
  TestEnv missing(fixturePath("os/empty"));
  EXPECT_EQ(collectContextSwitches(missing.env), Lines{"ERROR"});
  EXPECT_EQ(collectInterruptsRate(missing.env), Lines{"ERROR"});
}

TEST(FDUsage, PostgresAndSystemDescriptors) {
  // The writer's descriptors are counted in /proc under the collector's root.
  testing::ScratchDir root;
  std::filesystem::create_directories(root.file("proc/812/fd"));
  // The number of entries in the fd directory is the count, whatever their names or contents: four
  // files give postgres_fds=4.
  for (const char* fd : {"0", "1", "2", "7"}) root.write(std::string("proc/812/fd/") + fd, "");
  TestEnv t(root.path());
  // Process 4410 has no directory under this root and adds nothing. Of the three file-nr fields
  // the first and the last are reported; the last is the largest signed 64-bit value and must come
  // through unchanged.
  t.runner.serve("pgrep -f postgres.*writer", "812\n4410\n")
      .serve("cat /proc/sys/fs/file-nr", "2048\t0\t9223372036854775807\n");
  EXPECT_EQ(collectFDUsage(t.env), Lines{"postgres_fds=4|system_fds=2048/9223372036854775807"});

  TestEnv noPostgres(root.path());  // pgrep finds nothing: the PostgreSQL count reads 0
  // The trailing 1 is the exit status pgrep gives when nothing matches. It must lead to a count of
  // 0 and not fail the collector.
  noPostgres.runner.serve("pgrep -f postgres.*writer", "", 1)
      .serve("cat /proc/sys/fs/file-nr", "100 0 200\n");
  EXPECT_EQ(collectFDUsage(noPostgres.env), Lines{"postgres_fds=0|system_fds=100/200"});

  TestEnv unreadable(root.path());  // a writer whose descriptors the agent may not list
  // There is no proc/99/fd under the root, so listing it fails and the count falls back to 0 while
  // the system figures remain.
  unreadable.runner.serve("pgrep -f postgres.*writer", "99\n")
      .serve("cat /proc/sys/fs/file-nr", "100 0 200\n");
  EXPECT_EQ(collectFDUsage(unreadable.env), Lines{"postgres_fds=0|system_fds=100/200"});

  TestEnv shortFile(root.path());
  // With only two file-nr fields the whole line falls back to zeros, including the PostgreSQL
  // part, although process 812 still has four descriptors here.
  shortFile.runner.serve("pgrep -f postgres.*writer", "812\n").serve("cat /proc/sys/fs/file-nr",
                                                                       "100 0\n");
  EXPECT_EQ(collectFDUsage(shortFile.env), Lines{"postgres_fds=0|system_fds=0/0"});
}

TEST(LoadAndCounts, UptimeLoadavgNumaAndProcessCount) {
  EXPECT_EQ(parseLoadAverage(" 11:40:28 up 9 min,  0 user,  load average: 0.91, 0.50, 0.22\n"),
            "0.91|0.50|0.22");
  // Without the "load average" label there is nothing to read, and the three fields are kept as
  // zeros.
  EXPECT_EQ(parseLoadAverage("up 9 min\n"), "0|0|0");
  EXPECT_EQ(parseSystemLoad("0.91 0.50 0.22 1/127 6860\n"), "0.91|0.50|0.22|1/127");
  // The parser wants all five fields, though it never reports the last one, so four give the
  // default.
  EXPECT_EQ(parseSystemLoad("0.91 0.50 0.22 1/127\n"), "0|0|0|0/0");
  EXPECT_EQ(parseNUMANodes("available: 2 nodes (0-1)\nnode 0 cpus: 0 1\n"), "2_nodes|numa_enabled");
  // A title without a number reads as 0 nodes but keeps the second field, so the record's shape
  // does not change.
  EXPECT_EQ(parseNUMANodes("available:\n"), "0_nodes|numa_enabled");
  // The title line is not a process: four lines make 3. The empty text on the next line must give
  // 0 and not -1.
  EXPECT_EQ(parseProcessCount("USER PID\nroot 1\nroot 2\nme 3\n"), "3");
  EXPECT_EQ(parseProcessCount(""), "0");

  // With every command failing, load and process count return no value, whereas the NUMA and
  // scheduler collectors answer with a fixed line.
  TestEnv t;  // none of the programs exists
  EXPECT_FALSE(collectLoadAverage(t.env).has_value());
  EXPECT_FALSE(collectSystemLoad(t.env).has_value());
  EXPECT_FALSE(collectProcessCount(t.env).has_value());
  EXPECT_EQ(collectNUMAStats(t.env), Lines{"Per-node=numastat"});
  EXPECT_EQ(collectSchedulerStats(t.env), Lines{"scheduler_stats_not_available"});
  // Only the fact that the file can be read is reported; its text does not reach the answer.
  t.runner.serve("cat /proc/schedstat", "version 15\n");
  EXPECT_EQ(collectSchedulerStats(t.env), Lines{"scheduler_stats_available"});
}

TEST(TopProcesses, NumberedRowsOfTheTwoRankings) {
  TestEnv t;
  // The output ends in a blank line, which must not become a top3 row.
  t.runner.serve("ps aux --sort=-%mem | head -6 | tail -5 | awk '{print $11\"|\"$4}'",
                 "/usr/lib/postgresql/15/bin/postgres|4.1\npostgres:|1.0\n\n");
  EXPECT_EQ(collectTopProcessesMem(t.env),
            (Lines{"top1|/usr/lib/postgresql/15/bin/postgres|4.1", "top2|postgres:|1.0"}));
  // A successful command with only a blank line is "no_processes"; a failed one is "ERROR".
  t.runner.serve("ps aux --sort=-%cpu | head -6 | tail -5 | awk '{print $11\"|\"$3}'", "\n");
  EXPECT_EQ(collectTopProcessesCPU(t.env), Lines{"no_processes"});
  TestEnv broken;
  EXPECT_EQ(collectTopProcessesMem(broken.env), Lines{"ERROR"});
}

TEST(TopProcesses, ListingByNameCutsCommandsAndStopsAtTen) {
  std::string listing =
      "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n"
      "postgres 812 12.5 3.0 1 1 ? Ss 10:00 0:01 postgres: checkpointer\n"
      "short line\n"
      "root 1 0.0 0.1 1 1 ? Ss 10:00 0:01 "
      "/usr/bin/a-very-long-program-name --with --many --arguments --that --go --on\n";
  // These twelve and the two usable rows above make 14, enough to reach the limit of ten.
  for (int i = 0; i < 12; ++i) listing += "u 9 0 0 1 1 ? S 10:00 0:00 sleep 1\n";
  TestEnv t;
  t.runner.serve("ps aux --sort=-pcpu", listing);
  auto lines = collectTopProcesses(t.env);
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 10u) << "second ps missing: CPU lines only, at most ten";
  // The process id comes before the user here, the reverse of the ps column order.
  EXPECT_EQ((*lines)[0], "CPU|812|postgres|12.5|3.0|postgres: checkpointer");
  // "short line" has too few columns and is skipped, so root moves up to index 1. Its command is
  // cut after 50 bytes, which ends in the middle of "--arguments".
  EXPECT_EQ((*lines)[1], "CPU|1|root|0.0|0.1|/usr/bin/a-very-long-program-name --with --many --");

  t.runner.serve("ps aux --sort=-pmem", listing);
  auto both = collectTopProcesses(t.env);
  // The limit applies to each ranking separately, and the CPU rows come first, so the memory rows
  // start at index 10.
  ASSERT_EQ(both->size(), 20u);
  EXPECT_EQ((*both)[10], "MEM|812|postgres|12.5|3.0|postgres: checkpointer");

  TestEnv none;
  // Neither ps command works, and the answer is a valid empty list, not an error.
  EXPECT_EQ(collectTopProcesses(none.env), Lines{});
}

// Process names are chosen by whoever starts the process: a "|" in one must stay inside its
// field, and a cut command must still be valid UTF-8.
TEST(TopProcesses, NamesCannotAddFieldsAndCutsKeepWholeCharacters) {
  // The last bar separates the name from the figure; earlier ones belong to the name and become
  // blanks.
  EXPECT_EQ(parseTopProcessRows("evil|x|y|4.1\nplain|0.5\n"),
            (Lines{"top1|evil x y|4.1", "top2|plain|0.5"}));

  // 48 ASCII bytes, then "ção" (c, 2-byte ç, 2-byte ã, o): byte 50 falls inside the ã.
  std::string command = std::string(48, 'a') + "\xc3\xa7\xc3\xa3o";
  std::string listing = "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n"
                        "ro|ot 5 1.0 2.0 1 1 ? S 10:00 0:00 " + command + "\n"
                        "root 6 1.0 2.0 1 1 ? S 10:00 0:00 a|b --flag=c|d\n";
  Lines rows = parseTopProcessListing(listing, "CPU");
  ASSERT_EQ(rows.size(), 2u);
  // The 48 letters and the two bytes of ç fill the 50 exactly, so ã and o are dropped whole.
  EXPECT_EQ(rows[0], "CPU|5|ro ot|1.0|2.0|" + std::string(48, 'a') + "\xc3\xa7");
  EXPECT_EQ(rows[1], "CPU|6|root|1.0|2.0|a b --flag=c d");
}

TEST(ZombiesAndFailedServices, SuffixesAndFallbacks) {
  TestEnv t;
  t.runner.serve("ps aux | grep '<defunct>' | grep -v grep | wc -l", "2\n")
      .serve("systemctl list-units --failed --no-legend | wc -l", "0\n");
  EXPECT_EQ(collectZombieProcesses(t.env), Lines{"2_zombies"});
  // Without systemctl the pipeline still succeeds through wc: zero units, OK.
  EXPECT_EQ(collectFailedServices(t.env), Lines{"0_failed|OK"});
  // Any count above zero is expected to carry ALERT; the zero above carries OK.
  EXPECT_EQ(parseFailedServices("3\n"), "3_failed|ALERT");

  TestEnv broken;
  EXPECT_EQ(collectZombieProcesses(broken.env), Lines{"ERROR"});
  // This is the case where the pipeline as a whole fails, which gets a word of its own instead of
  // a count.
  EXPECT_EQ(collectFailedServices(broken.env), Lines{"no_systemd"});
}

}  // namespace
}  // namespace vela
