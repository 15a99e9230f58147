/*
 * Reports on network interfaces and TCP sockets as short text lines. Interface figures start as
 * /proc/net/dev text, which interfaceRows cuts into fields: the name is at 0, the receive columns
 * start at 1 and the transmit columns at 9, and the parsers rely on these positions. Socket
 * figures come from counting lines of netstat or ss output. Throughput is the one result that
 * compares two readings; the other kernel counters are passed on as running totals.
 */
#include "collect/os/network.h"

#include <algorithm>
#include <map>
#include <thread>

#include "common/system.h"
#include "base/text.h"
#include "collect/os/parse_util.h"
#include "collect/outside_text.h"

namespace vela {

using osparse::toInt;

namespace {

// The interface rows of /proc/net/dev as fields, the two header lines and empty lines
// skipped, with the name's trailing ":" removed from field 1.
std::vector<std::vector<std::string>> interfaceRows(std::string_view netDev) {
  std::vector<std::vector<std::string>> rows;
  auto all = split(netDev, '\n');
  for (size_t i = 2; i < all.size(); ++i) {
    auto f = outsideFields(all[i]);  // interface names may hold "|"
    if (f.empty()) continue;
    if (endsWith(f[0], ":")) f[0].pop_back();
    rows.push_back(std::move(f));
  }
  return rows;
}

Result<Lines> portCount(CollectEnv& env, const char* netstatFlags, const char* ssFlags,
                        std::string_view state) {
  auto out = runChecked(env.runner, {"netstat", netstatFlags});
  // ss is tried only when netstat fails; a netstat run that lists nothing relevant stands as a
  // count of 0.
  if (!out) out = runChecked(env.runner, {"ss", ssFlags});
  if (!out) return Lines{"0"};
  return Lines{countPortLines(*out, state)};
}

}  // namespace

bool isPhysicalInterface(std::string_view name) {
  if (name == "lo") return false;
  return startsWith(name, "eth") || startsWith(name, "ens") || startsWith(name, "wlan") ||
         startsWith(name, "bond");
}

Lines parseNetworkBandwidth(std::string_view before, std::string_view after) {
  struct Sample {
    int64_t rxBytes, txBytes, rxPackets, txPackets;
  };
  // The kernel's counters are never negative; taking a negative one (garbage) as 0 keeps the
  // differences below from overflowing.
  auto counter = [](std::string_view text) { return std::max<int64_t>(toInt(text), 0); };
  // The first reading is kept whole, by name; the filter for physical interfaces is applied to the
  // second.
  std::map<std::string, Sample> first;
  for (const auto& f : interfaceRows(before)) {
    if (f.size() < 11) continue;
    first[f[0]] = {counter(f[1]), counter(f[9]), counter(f[2]), counter(f[10])};
  }
  Lines out;
  for (const auto& f : interfaceRows(after)) {
    if (f.size() < 11 || !isPhysicalInterface(f[0])) continue;
    auto it = first.find(f[0]);
    // An interface that appeared between the readings has no starting value, so it is left out.
    if (it == first.end()) continue;
    const Sample& s = it->second;
    // The interval is taken as exactly one second.
    double rxMbps = static_cast<double>(counter(f[1]) - s.rxBytes) * 8 / 1000000;
    // Bytes times 8 over a million gives megabits: a rise of 2500000 bytes gives "20.00".
    double txMbps = static_cast<double>(counter(f[9]) - s.txBytes) * 8 / 1000000;
    out.push_back(sprintf("%s|%.2f|%.2f|%lld|%lld", f[0].c_str(), rxMbps, txMbps,
                          static_cast<long long>(counter(f[2]) - s.rxPackets),
                          static_cast<long long>(counter(f[10]) - s.txPackets)));
  }
  if (out.empty()) out.push_back("no_interfaces");
  return out;
}

std::string parseRetransmits(std::string_view snmp) {
  auto all = split(snmp, '\n');
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    // The kernel prints a line of names followed by a line of values, both starting with "Tcp:".
    // The label takes position 0 in both, so the position of "RetransSegs" in the first line is
    // that of its number in the second, whatever other columns a kernel prints.
    if (!startsWith(all[i], "Tcp:") || !startsWith(all[i + 1], "Tcp:")) continue;
    auto header = fields(all[i]);
    auto values = fields(all[i + 1]);
    for (size_t k = 0; k < header.size(); ++k) {
      if (header[k] == "RetransSegs" && k < values.size()) {
        return std::to_string(toInt(values[k]));
      }
    }
    // The first pair decides; when it lacks the name or the value, no later pair is tried.
    return "0";
  }
  return "0";
}

Lines parseNetworkErrors(std::string_view netDev) {
  Lines out;
  for (const auto& f : interfaceRows(netDev)) {
    if (f.size() < 12 || !isPhysicalInterface(f[0])) continue;
    out.push_back(f[0] + "|" + f[2] + "|" + f[10]);
  }
  if (out.empty()) out.push_back("no_interfaces");
  return out;
}

std::string countPortLines(std::string_view listing, std::string_view state) {
  int64_t count = 0;
  for (const auto& line : split(listing, '\n')) {
    // Both texts may stand anywhere in the line, so 5432 counts as local or as peer port, and a
    // line holding it twice still counts once.
    if (line.find(":5432") != std::string::npos && line.find(state) != std::string::npos) {
      ++count;
    }
  }
  return std::to_string(count);
}

Lines parseNetworkStats(std::string_view netDev) {
  Lines out;
  for (const auto& f : interfaceRows(netDev)) {
    // There is no filter for physical interfaces here, so "lo" is listed as well.
    if (f.size() < 10) continue;
    out.push_back(f[0] + "|rx=" + f[1] + "|tx=" + f[9]);
  }
  if (out.empty()) out.push_back("ERROR");
  return out;
}

Lines parseTCPStates(std::string_view ssOutput) {
  // Lines in order of each state's first appearance; readers match them by state name.
  std::vector<std::string> order;
  std::map<std::string, int64_t> counts;
  auto all = split(ssOutput, '\n');
  for (size_t i = 1; i < all.size(); ++i) {
    auto f = outsideFields(all[i]);
    if (f.empty()) continue;
    // The count is raised and its old value tested in one step, so a state enters order once.
    // LISTEN, ESTAB, LISTEN gives "LISTEN|2" and then "ESTAB|1"; the map alone would sort them by
    // name.
    if (counts[f[0]]++ == 0) order.push_back(f[0]);
  }
  Lines out;
  for (const auto& state : order) {
    out.push_back(sprintf("%s|%lld", state.c_str(), static_cast<long long>(counts[state])));
  }
  if (out.empty()) out.push_back("no_tcp_connections");
  return out;
}

Lines parseNetworkDrops(std::string_view netDev) {
  Lines out;
  for (const auto& f : interfaceRows(netDev)) {
    if (f.size() < 14) continue;
    // One nonzero side is enough, and then both are printed, as in "eth0|rx_drops=5|tx_drops=0".
    if (toInt(f[4]) > 0 || toInt(f[12]) > 0) {
      out.push_back(f[0] + "|rx_drops=" + f[4] + "|tx_drops=" + f[12]);
    }
  }
  if (out.empty()) out.push_back("no_drops");
  return out;
}

Result<Lines> collectNetworkBandwidth(CollectEnv& env) {
  auto before = env.fs.readFile("/proc/net/dev");
  if (!before) return Lines{"ERROR"};
  // parseNetworkBandwidth counts on this pause being one second, so a different pause needs a
  // change there too. The caller is blocked meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto after = env.fs.readFile("/proc/net/dev");
  if (!after) return Lines{"ERROR"};
  return parseNetworkBandwidth(*before, *after);
}

Result<Lines> collectNetworkRetransmits(CollectEnv& env) {
  auto snmp = env.fs.readFile("/proc/net/snmp");
  if (!snmp) return Lines{"ERROR"};
  return Lines{parseRetransmits(*snmp)};
}

Result<Lines> collectNetworkErrors(CollectEnv& env) {
  auto netDev = runChecked(env.runner, {"cat", "/proc/net/dev"});
  if (!netDev) return Lines{"ERROR"};
  return parseNetworkErrors(*netDev);
}

Result<Lines> collectNetworkConnections(CollectEnv& env) {
  return portCount(env, "-an", "-an", "ESTABLISHED");
}

// Nothing is measured: the line is a fixed answer kept for the payload's readers.
Result<Lines> collectNetworkLatency(CollectEnv&) { return Lines{"ERROR"}; }
Result<Lines> collectNetworkQuality(CollectEnv&) { return Lines{"ERROR"}; }

Result<Lines> collectNetworkStats(CollectEnv& env) {
  auto netDev = runChecked(env.runner, {"cat", "/proc/net/dev"});
  if (!netDev) return Lines{"ERROR"};
  return parseNetworkStats(*netDev);
}

Result<Lines> collectPortStatus(CollectEnv& env) {
  // -n keeps ports numeric; with service names in the listing, countPortLines would not find
  // ":5432".
  return portCount(env, "-tln", "-tln", "LISTEN");
}

Result<Lines> collectTCPStates(CollectEnv& env) {
  auto out = runChecked(env.runner, {"ss", "-ant"});
  if (!out) return Lines{"tcp_states_not_available"};
  return parseTCPStates(*out);
}

Result<Lines> collectNetworkDrops(CollectEnv& env) {
  auto netDev = runChecked(env.runner, {"cat", "/proc/net/dev"});
  if (!netDev) return Lines{"ERROR"};
  return parseNetworkDrops(*netDev);
}

Result<Lines> collectListeningPorts(CollectEnv& env) {
  auto out = runCommand(env.runner, "ss -tlpn | grep LISTEN | wc -l");
  if (!out) return Lines{"ERROR"};
  // wc ends its output with a newline, which would split the number from the suffix. Listeners on
  // all TCP ports count, giving a line such as "12_listening".
  return Lines{std::string(trimSpace(*out)) + "_listening"};
}

}  // namespace vela
