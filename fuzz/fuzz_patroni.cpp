// Patroni: the member listing of `patronictl list` with the version and uptime answers, and the
// JSON answers of the REST API's /cluster and /patroni. The input is used whole as the listing
// and as the API's body; `patronictl version` and `ps` print it too.
#include "collect/ha/patroni.h"
#include "fuzz/fuzz_support.h"

using namespace vela;
using namespace vela::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool utf8 = validUtf8(input);

  CannedRunner runner(input);
  PatroniParser parser;
  auto nodes = parser.GetPatroniStatus(runner);
  check(nodes.has_value(), "a listing that printed is parsed");
  for (const auto& node : *nodes) {
    std::string line = node.String();
    checkFields(line, 11, "member line has eleven fields");
    if (utf8) check(validUtf8(line), "member line stays UTF-8", line);
  }

  for (const auto& line : parsePatroniCluster(input)) {
    if (line.starts_with("ha_patroni_api_cluster_")) continue;
    checkFields(line, 10, "cluster member line has ten fields");
    if (utf8) check(validUtf8(line), "cluster line stays UTF-8", line);
  }
  auto instance = parsePatroniInstance(input);
  check(instance.size() == 1, "instance answer is one line");
  if (instance[0] != "ha_patroni_api_patroni_json_error") {
    checkFields(instance[0], 10, "instance line has ten fields");
    if (utf8) check(validUtf8(instance[0]), "instance line stays UTF-8", instance[0]);
  }
  return 0;
}
