#include <gtest/gtest.h>

#include "collect/os/cpu.h"
#include "collect/os/disk.h"
#include "collect/os/memory.h"
#include "collect/os/network.h"
#include "collect/os/processes.h"
#include "collect/os/system.h"

namespace vela {
namespace {

// Words that collectors copy out of program output and kernel files become fields of a payload
// record, where a "|" would add a field and shift every field after it. Each case puts a "|"
// into one copied word; it must come out as a blank, leaving the record's shape alone.
TEST(OutsideWords, BarInACopiedWordNeverAddsAField) {
  const char* vmstat = "procs ---\n r  b\n 1  0 0 1 2 3 0 0\n 1  0 0 1 2 3 4|5 6\n";
  const char* iostat = "Device r/s rkB/s rrqm/s %rrqm r_await rareq-sz w/s wkB/s wrqm/s %wrqm "
                       "w_await wareq-sz aqu-sz\nsd|a 1 2 3 4 5 6 7 8 9 10 11 12 13\n";
  const char* diskstats = "   8       0 sd|a 1 2 3 4 5 6 7 8 9 10 11\n";
  const char* netDev = "Inter-|   Receive\n face |bytes\n  eth0: 1|2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"cpu MHz", parseCPUMHz("cpu MHz\t\t: 2400|x\n"), "2400 x"},
      {"swap activity", parseSwapActivity(vmstat), "in=4 5|out=6"},
      {"memory pressure", parseMemoryPressure("some avg10=0|1 avg60=0.10 total=1\n"),
       "someavg10=0 1=avg60=0.10"},
      {"page cache", parsePageCacheStats("Cached: 12|3 kB\n"),
       "Cached:12 3|SwapCached:0|Dirty:0|Writeback:0|AnonPages:0"},
      {"iostat", parseIOStat(iostat).at(0), "sd a|1|2|3|4|8|10|13"},
      {"diskstats", parseDiskStats(diskstats).at(0), "sd a|1|3|5|7"},
      {"block stat", parseBlockStat("sd|a", "4 0 0 8 2 0 0 6 0 0 0\n"), "sd a|2.00|3.00"},
      {"net dev", parseNetworkStats(netDev).at(0), "eth0|rx=1 2|tx=10"},
      {"tcp states", parseTCPStates("State\nESTAB|x 0 0\n").at(0), "ESTAB x|1"},
      {"context switches", parseContextSwitches("ctxt 12|3\n"), "12 3_switches"},
      {"file descriptors", parseFileNr("4|2", "1|0 0 99\n"), "postgres_fds=4 2|system_fds=1 0/99"},
      {"load average", parseLoadAverage("up 1 day,  load average: 0.52|1, 0.41, 0.30\n"),
       "0.52 1|0.41|0.30"},
      {"system load", parseSystemLoad("0.5|1 0.4 0.3 2/512 1\n"), "0.5 1|0.4|0.3|2/512"},
      {"failed services", parseFailedServices("1|2\n"), "1 2_failed|OK"},
      {"kernel release", parseKernelVersion("Linux version 6.1|x (gcc)\n"), "6.1 x"},
      {"dirty pages", parseDirtyPagesConfig("vm.dirty_ratio = 2|0\n"),
       "dirty_ratio=2 0|dirty_background_ratio=10|dirty_expire_centisecs=3000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace vela
