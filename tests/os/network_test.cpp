/*
 * Checks the network collectors, from the interface counter table to socket listings and TCP
 * states. Parse functions take text directly, while collect functions read a fixture root or ask
 * the TestEnv runner, where an unserved command fails. Bandwidth compares two samples of the
 * table; the other table parsers need one. Much of what is pinned down is the fallback answer,
 * which differs by collector: "ERROR", a word such as "no_drops", or a plain 0.
 */
#include <gtest/gtest.h>

#include "collect/os/network.h"
#include "support/collect_env.h"

namespace vela {
namespace {

using testing::fixture;
using testing::fixturePath;
using testing::TestEnv;

TEST(NetworkBandwidth, RatesOfPhysicalInterfacesSeenInBothSamples) {
  // eth0: +1,250,000 B in = 10 Mbit/s, +500,000 B out = 4 Mbit/s; bond0's counter went back;
  // eth1 appears only in the second sample; lo is not physical.
  EXPECT_EQ(parseNetworkBandwidth(fixture("os/net_dev/before.txt"), fixture("os/net_dev/after.txt")),
            (Lines{"eth0|10.00|4.00|900|300", "bond0|-8.00|0.00|-10|0"}));
  // The listing holds lo, enp0s3 and eno1, and none of these names passes the bandwidth filter, so
  // the answer is the placeholder and not an empty list.
  EXPECT_EQ(parseNetworkBandwidth(fixture("os/net_dev/enp_only.txt"),
                                  fixture("os/net_dev/enp_only.txt")),
            Lines{"no_interfaces"});
  TestEnv missing(fixturePath("os/empty"));
  EXPECT_EQ(collectNetworkBandwidth(missing.env), Lines{"ERROR"});
}

TEST(NetworkBandwidth, GarbageCountersDoNotOverflowTheDifference) {
  // The table opens with two title lines that the parsers pass over, so a sample needs both before
  // its first interface row.
  const std::string header = "Inter-|   Receive\n face |bytes packets\n";
  // The row has the table's 16 counters, receive in the first eight and transmit from the ninth
  // on. Transmit stays at 1000 bytes and 10 packets in both samples, so its rates come out as 0.
  auto sample = [&](const std::string& rxBytes, const std::string& rxPackets) {
    return header + "  eth0: " + rxBytes + " " + rxPackets + " 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n";
  };
  // A negative counter counts as 0; a counter beyond the largest count reads as 0 too.
  EXPECT_EQ(parseNetworkBandwidth(sample("-9223372036854775808", "-9223372036854775808"),
                                  sample("9223372036854775807", "9223372036854775807")),
            Lines{"eth0|73786976294838.20|0.00|9223372036854775807|0"});
  // The first byte counter is too large and reads as 0, so the difference is 125000 bytes: times 8
  // that is 1,000,000 bits, or 1.00 Mbit/s. Packets go from 5 to 7.
  EXPECT_EQ(parseNetworkBandwidth(sample("18446744073709551615", "5"), sample("125000", "7")),
            Lines{"eth0|1.00|0.00|2|0"});
}

TEST(NetDevTables, ErrorsStatsAndDrops) {
  std::string after = fixture("os/net_dev/after.txt");
  std::string enpOnly = fixture("os/net_dev/enp_only.txt");
  EXPECT_EQ(parseNetworkErrors(after), (Lines{"eth0|1900|2300", "bond0|4990|5000", "eth1|800|800"}));
  EXPECT_EQ(parseNetworkErrors(enpOnly), Lines{"no_interfaces"});
  // Unlike the error and bandwidth lists, the statistics take in lo and the enp0s3 and eno1 names.
  EXPECT_EQ(parseNetworkStats(enpOnly),
            (Lines{"lo|rx=3267|tx=3267", "enp0s3|rx=21604883|tx=61011", "eno1|rx=1000000|tx=2000000"}));
  // Three counters do not reach the ninth column, where the transmit bytes stand, so the row is
  // unusable and nothing else is left to report.
  EXPECT_EQ(parseNetworkStats("h1\nh2\n  eth0: 1 2 3\n"), Lines{"ERROR"});
  // One direction with drops is enough to list an interface; the other is then shown as 0.
  EXPECT_EQ(parseNetworkDrops(after), (Lines{"eth0|rx_drops=3|tx_drops=0", "eth1|rx_drops=0|tx_drops=9"}));
  EXPECT_EQ(parseNetworkDrops(enpOnly), Lines{"no_drops"});

  TestEnv t;
  t.runner.serve("cat /proc/net/dev", enpOnly);
  EXPECT_EQ(collectNetworkErrors(t.env), Lines{"no_interfaces"});
  EXPECT_EQ(collectNetworkDrops(t.env), Lines{"no_drops"});
  TestEnv missing;
  EXPECT_EQ(collectNetworkErrors(missing.env), Lines{"ERROR"});
  EXPECT_EQ(collectNetworkStats(missing.env), Lines{"ERROR"});
  EXPECT_EQ(collectNetworkDrops(missing.env), Lines{"ERROR"});
}

TEST(NetworkRetransmits, ValueUnderRetransSegsOrZero) {
  TestEnv t(fixturePath("os/snmp_retrans"));
  EXPECT_EQ(collectNetworkRetransmits(t.env), Lines{"4321"});
  TestEnv without(fixturePath("os/snmp_no_retrans"));
  // A file without the RetransSegs column reads as 0, while a file that cannot be read is an
  // error.
  EXPECT_EQ(collectNetworkRetransmits(without.env), Lines{"0"});
  TestEnv missing(fixturePath("os/empty"));
  EXPECT_EQ(collectNetworkRetransmits(missing.env), Lines{"ERROR"});
}

TEST(PortCounts, NetstatFirstThenSsThenZero) {
  TestEnv t;
  t.runner.serve("netstat -an", fixture("os/sockets/netstat_an.txt"))
      .serve("netstat -tln", fixture("os/sockets/netstat_an.txt"));
  EXPECT_EQ(collectNetworkConnections(t.env), Lines{"2"});
  EXPECT_EQ(collectPortStatus(t.env), Lines{"3"}) << ":54321 matches \":5432\" too";

  TestEnv ssOnly;  // ss names the state ESTAB, so no line counts as ESTABLISHED
  ssOnly.runner.serve("ss -an", fixture("os/sockets/ss_an.txt"))
      .serve("ss -tln", fixture("os/sockets/ss_an.txt"));
  EXPECT_EQ(collectNetworkConnections(ssOnly.env), Lines{"0"});
  EXPECT_EQ(collectPortStatus(ssOnly.env), Lines{"1"});
  // The order of calls matters: each collector tries netstat first and turns to ss only after it
  // fails, with the same options.
  EXPECT_EQ(ssOnly.runner.calls,
            (std::vector<std::string>{"netstat -an", "ss -an", "netstat -tln", "ss -tln"}));

  // When both programs fail the counts are 0, so this answer cannot be told from a host without
  // connections.
  TestEnv neither;
  EXPECT_EQ(collectNetworkConnections(neither.env), Lines{"0"});
  EXPECT_EQ(collectPortStatus(neither.env), Lines{"0"});
}

TEST(TCPStates, CountsPerStateAfterTheTitleLine) {
  TestEnv t;
  t.runner.serve("ss -ant", fixture("os/sockets/ss_ant.txt"));
  // Lines compare in order, so the sequence of the states is checked along with their counts.
  EXPECT_EQ(collectTCPStates(t.env), (Lines{"LISTEN|2", "ESTAB|2", "TIME-WAIT|1"}));
  // A title line alone means that ss ran and saw no sockets, which has its own word, distinct from
  // the one for a failed ss below.
  EXPECT_EQ(parseTCPStates("State Recv-Q Send-Q Local Address:Port Peer Address:Port\n"),
            Lines{"no_tcp_connections"});
  TestEnv missing;
  EXPECT_EQ(collectTCPStates(missing.env), Lines{"tcp_states_not_available"});
}

TEST(FixedAndListening, LatencyQualityAndListeningSockets) {
  TestEnv t;
  // These are values holding the text "ERROR", not results without a value.
  EXPECT_EQ(collectNetworkLatency(t.env), Lines{"ERROR"});
  EXPECT_EQ(collectNetworkQuality(t.env), Lines{"ERROR"});
  EXPECT_EQ(collectListeningPorts(t.env), Lines{"ERROR"});
  // Served only now, so the same environment shows the failure first and then the count, with the
  // newline of wc gone before the suffix.
  t.runner.serve("ss -tlpn | grep LISTEN | wc -l", "7\n");
  EXPECT_EQ(collectListeningPorts(t.env), Lines{"7_listening"});
}

}  // namespace
}  // namespace vela
