// The network parsers: two samples of /proc/net/dev, /proc/net/snmp and the `ss` and `netstat`
// listings. The input holds the first and the second sample separated by a NUL byte.
#include "collect/os/network.h"
#include "fuzz/fuzz_support.h"

using namespace vela;
using namespace vela::fuzz;

// Checks the bandwidth parser on the two samples and the other parsers on the whole input,
// separator included. Parsers that return rows run a second time on a copy passed through
// withoutBars, and both results must have the same shape, so a bar in the input cannot shift
// fields. The two single-value results are checked for their characters instead.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto sample = pieces(data, size, 2);
  const std::string twin = withoutBars(input);
  // Bars are taken out after the split, so both bandwidth runs compare the same pair of samples.
  const std::string before = withoutBars(sample[0]), after = withoutBars(sample[1]);
  const bool utf8 = validUtf8(input);

  auto bandwidth = parseNetworkBandwidth(sample[0], sample[1]);
  checkSameShape(bandwidth, parseNetworkBandwidth(before, after), "bandwidth");
  for (const auto& row : bandwidth) {
    // The fallback row is a bare word without fields to count.
    if (row != "no_interfaces") checkFields(row, 5, "bandwidth row has five fields");
  }

  std::string retransmits = parseRetransmits(input);
  check(retransmits.find_first_not_of("-0123456789") == std::string::npos,
        "retransmits is an integer", retransmits);

  auto each = [&](auto parse, const char* what) {
    auto rows = parse(input);
    checkSameShape(rows, parse(twin), what);
    if (utf8) {
      for (const auto& row : rows) check(validUtf8(row), what, row);
    }
  };
  each(parseNetworkErrors, "network errors");
  each(parseNetworkStats, "network stats");
  each(parseTCPStates, "tcp states");
  each(parseNetworkDrops, "network drops");

  std::string count = countPortLines(input, "LISTEN");
  check(count.find_first_not_of("0123456789") == std::string::npos, "port count", count);
  return 0;
}
