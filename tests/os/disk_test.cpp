/*
 * Checks the disk collectors: shell pipelines and df tables served by the scripted runner, and
 * block-device counters read below a fixture root. Empty output and a failed command are kept
 * apart throughout, since they lead to different answers. Most collectors turn both into fixed
 * lines, but the three df collectors return an error when df fails, so a caller has to handle both
 * styles.
 */
#include <gtest/gtest.h>

#include "collect/os/disk.h"
#include "support/collect_env.h"

namespace vela {
namespace {

using testing::fixture;
using testing::fixturePath;
using testing::TestEnv;

// The whole pipeline is one command to the runner, so a change to its filter or awk columns in the
// collector has to be repeated here, or the served answer is no longer found.
constexpr const char* kAwaitPipeline =
    "iostat -dx 1 2 | grep -E '^(sd|nvme|dm-|loop)' | tail -n +2 | awk '{print $1\"|\"$10\"|\"$11}'";
constexpr const char* kQueuePipeline =
    "iostat -x 1 2 | grep -E '^(sd|nvme|dm-|loop)' | tail -n +2 | awk '{print $1\"|avgqu-sz=\"$9}'";

TEST(DiskAwait, PipelineRowsSkipLoopAndStopAtTen) {
  auto lines = parseDiskAwait(fixture("os/iostat/await_pipeline.txt"));
  // Asserted, not merely expected, because the lines below index up to 9. Ten is the cap on
  // reported devices.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "sda|0.45|1.20");
  EXPECT_EQ(lines[1], "nvme0n1|0.10|0.00");
  EXPECT_EQ(lines[2], "dm-0|0.00|2.50");
  EXPECT_EQ(lines[9], "sdh|1.00|2.00");
  // A row needs all three fields; when none qualifies, the answer is the fixed line and not an
  // empty list.
  EXPECT_EQ(parseDiskAwait("sda|1\n"), Lines{"no_devices"});
}

TEST(DiskAwait, WithoutIostatThePipelineSucceedsEmpty) {
  TestEnv t(fixturePath("os/sys_block"));
  // A shell pipeline reports the status of its last command, here awk, so a missing iostat looks
  // like success with no output.
  t.runner.serve(kAwaitPipeline, "");
  EXPECT_EQ(collectDiskAwait(t.env), Lines{"no_devices"}) << "no fallback to /sys/block";
}

TEST(DiskAwait, ShellFailureFallsBackToBlockCounters) {
  // sda: 36000 ms / 12000 reads, 9000 ms / 3000 writes; nvme0n1 idle; loop0 skipped; vdb short.
  TestEnv t(fixturePath("os/sys_block"));
  // No command is served, so the pipeline fails and the counters are used. An idle device has no
  // operations to divide by and gets 0.00.
  EXPECT_EQ(collectDiskAwait(t.env), (Lines{"nvme0n1|0.00|0.00", "sda|3.00|3.00"}));
  TestEnv none(fixturePath("os/empty"));
  EXPECT_EQ(collectDiskAwaitFromSys(none.env), Lines{"no_devices"});
}

TEST(IOStat, DeviceTableColumnsOrFallbacks) {
  EXPECT_EQ(parseIOStat(fixture("os/iostat/sysstat12.txt")),
            (Lines{"sda|59.00|2545.64|14.02|19.20|929.00|53.91|7.86",
                   "nvme0n1|1.50|20.00|0.00|0.00|40.00|20.00|0.00"}));
  // iostat ran but printed no device table: the message comes behind column titles. When the
  // command fails, as below, the message stands alone.
  EXPECT_EQ(parseIOStat(fixture("os/iostat/no_table.txt")),
            Lines{"Device|r/s|rkB/s|rrqm/s|iostat not available"});
  TestEnv missing;
  EXPECT_EQ(collectIOStat(missing.env), Lines{"iostat not available"});
}

TEST(DiskQueue, RowsWithQueueFieldOrFallbacks) {
  TestEnv t;
  t.runner.serve(kQueuePipeline, "sda|avgqu-sz=0.02\nloop0|avgqu-sz=0.00\nbroken\n");
  // Loop devices are kept here, unlike in the await rows; the row without a queue field is
  // dropped.
  EXPECT_EQ(collectDiskQueueSize(t.env), (Lines{"sda|avgqu-sz=0.02", "loop0|avgqu-sz=0.00"}));
  // Serving the same command again replaces its earlier answer.
  t.runner.serve(kQueuePipeline, "");
  EXPECT_EQ(collectDiskQueueSize(t.env), Lines{"no_queue_data"});
  TestEnv broken;
  EXPECT_EQ(collectDiskQueueSize(broken.env), Lines{"iostat_not_available"});
}

TEST(DfTables, HeaderFirstUdevAlwaysOutTmpfsOutOfDetailOnly) {
  TestEnv t;
  t.runner.serve("df -h", fixture("os/df/df_h.txt"))
      .serve("df -hP", fixture("os/df/df_hP.txt"))
      .serve("df -i", fixture("os/df/df_i.txt"));
  // The heading "Mounted on" is two words; keeping the first alone gives the header six fields,
  // like the rows below it.
  EXPECT_EQ(collectDiskSpace(t.env),
            (Lines{"Filesystem|Size|Used|Avail|Use%|Mounted", "tmpfs|793M|1.2M|792M|1%|/run",
                   "/dev/sda1|98G|41G|53G|44%|/", "tmpfs|3.9G|16K|3.9G|1%|/dev/shm",
                   "/dev/sdb1|493G|301G|167G|65%|/var/lib/postgresql"}));
  EXPECT_EQ(collectDiskSpaceDetail(t.env),
            (Lines{"Filesystem|Size|Used|Avail|Use%|Mounted", "/dev/sda1|98G|41G|53G|44%|/",
                   "/dev/sdb1|493G|301G|167G|65%|/var/lib/postgresql"}));
  EXPECT_EQ(collectDiskInode(t.env),
            (Lines{"Filesystem|Inodes|IUsed|IFree|IUse%|Mounted",
                   "/dev/sda1|6553600|412345|6141255|7%|/"}));

  TestEnv missing;  // df failing is an error for all three
  EXPECT_FALSE(collectDiskSpace(missing.env).has_value());
  EXPECT_FALSE(collectDiskSpaceDetail(missing.env).has_value());
  EXPECT_FALSE(collectDiskInode(missing.env).has_value());
}

TEST(FilesystemStatus, ReadOnlyMountsAndKernelMessages) {
  const char* kMount = "mount | grep -E 'ro,|,ro' | wc -l";
  const char* kDmesg = "dmesg | grep -i 'filesystem error\\|read-only' | tail -5 | wc -l";
  // A read-only mount decides the status by itself; kernel messages alone raise it to WARNING. A
  // failing dmesg pipeline counts as zero messages, so a host that denies access to the kernel log
  // still reports OK.
  struct Case {
    const char* mounts;
    const char* messages;  // nullptr: dmesg pipeline fails
    const char* want;
  } cases[] = {
      {"1\n", "0\n", "1_ro|0|CRITICAL"},
      {"0\n", "0\n", "all_rw|0|OK"},
      {"0\n", "2\n", "all_rw|2|WARNING"},
      {"0\n", nullptr, "all_rw|0|OK"},
  };
  for (const auto& c : cases) {
    TestEnv t;
    t.runner.serve(kMount, c.mounts);
    if (c.messages) t.runner.serve(kDmesg, c.messages);
    EXPECT_EQ(collectFilesystemStatus(t.env), Lines{c.want}) << c.want;
  }
  TestEnv broken;
  // Without the mount count there is nothing to judge, so this failure, unlike that of dmesg, ends
  // in ERROR.
  EXPECT_EQ(collectFilesystemStatus(broken.env), Lines{"ERROR"});
}

TEST(Tmpfs, RowsOrTheEmptyAnswers) {
  // awk blanks out "|" inside the six columns before joining them with "|", so a mount point
  // containing one cannot shift the fields.
  const char* kAll = "df -h | grep tmpfs | awk '{for (i = 1; i <= 6; i++) gsub(/[|]/, \" \", $i); "
                     "print $1\"|\"$2\"|\"$3\"|\"$4\"|\"$5\"|\"$6}'";
  const char* kSpecific =
      "df -h | grep tmpfs | grep -E '/tmp|/dev/shm|/run' | "
      "awk '{for (i = 1; i <= 6; i++) gsub(/[|]/, \" \", $i); "
      "print $1\"|\"$2\"|\"$3\"|\"$4\"|\"$5\"|\"$6}'";
  TestEnv t;
  // The second pipeline answers with a bare line break, which must count as no rows, not as one
  // empty row.
  t.runner.serve(kAll, "tmpfs|793M|1.2M|792M|1%|/run\ntmpfs|3.9G|0|3.9G|0%|/sys/fs/cgroup\n")
      .serve(kSpecific, "\n");
  EXPECT_EQ(collectTmpfsUsage(t.env),
            (Lines{"tmpfs|793M|1.2M|792M|1%|/run", "tmpfs|3.9G|0|3.9G|0%|/sys/fs/cgroup"}));
  EXPECT_EQ(collectTmpfsSpecific(t.env), Lines{"NO_SPECIFIC_TMPFS"});
  t.runner.serve(kAll, "");
  EXPECT_EQ(collectTmpfsUsage(t.env), Lines{"NO_TMPFS"});
  TestEnv broken;
  EXPECT_EQ(collectTmpfsUsage(broken.env), Lines{"ERROR"});
  EXPECT_EQ(collectTmpfsSpecific(broken.env), Lines{"ERROR"});
}

TEST(DiskIOPerDevice, CountersOfNonLoopNonRamDevices) {
  TestEnv t(fixturePath("os/diskstats"));
  // Partitions such as vda1 get rows of their own beside the whole disk, so adding up the rows
  // would count their traffic twice.
  EXPECT_EQ(collectDiskIOPerDevice(t.env),
            (Lines{"vda|32014|2545640|9580|1858000", "vda1|31000|2500000|9000|1800000",
                   "dm-0|10|20|5|10"}));
  EXPECT_EQ(parseDiskStats("   7 0 loop0 1 2 3 4 5 6 7 8 9 10 11\n"), Lines{"no_devices"});
  TestEnv missing(fixturePath("os/empty"));
  // An unreadable counter file gives success with no lines at all, different from "no_devices",
  // which means the file was read and nothing in it qualified.
  EXPECT_EQ(collectDiskIOPerDevice(missing.env), Lines{});
}

}  // namespace
}  // namespace vela
