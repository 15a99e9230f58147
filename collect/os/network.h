// Network collectors: interface throughput, errors, statistics and drops, TCP retransmits and
// states, and PostgreSQL port connections and listeners.
//
// Reads /proc/net/dev (twice, one second apart, for the throughput) and /proc/net/snmp
// through the file-system root; runs `cat /proc/net/dev`, `netstat`, `ss` and one `ss`
// pipeline. No collector here returns an error: every failure is a fallback line.
#pragma once

#include <string>
#include <string_view>

#include "collect/collector.h"

namespace vela {

// Physical interfaces as the throughput and error lines count them: eth*, ens*, wlan*, bond*.
bool isPhysicalInterface(std::string_view name);

Lines parseNetworkBandwidth(std::string_view before, std::string_view after);
std::string parseRetransmits(std::string_view snmp);
Lines parseNetworkErrors(std::string_view netDev);
// Lines containing both ":5432" and `state`.
std::string countPortLines(std::string_view listing, std::string_view state);
Lines parseNetworkStats(std::string_view netDev);
Lines parseTCPStates(std::string_view ssOutput);
Lines parseNetworkDrops(std::string_view netDev);

Result<Lines> collectNetworkBandwidth(CollectEnv& env);
Result<Lines> collectNetworkRetransmits(CollectEnv& env);
Result<Lines> collectNetworkErrors(CollectEnv& env);
Result<Lines> collectNetworkConnections(CollectEnv& env);
Result<Lines> collectNetworkLatency(CollectEnv& env);
Result<Lines> collectNetworkQuality(CollectEnv& env);
Result<Lines> collectNetworkStats(CollectEnv& env);
Result<Lines> collectPortStatus(CollectEnv& env);
Result<Lines> collectTCPStates(CollectEnv& env);
Result<Lines> collectNetworkDrops(CollectEnv& env);
Result<Lines> collectListeningPorts(CollectEnv& env);

}  // namespace vela
