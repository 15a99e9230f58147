// The central service's readers of what an agent sends: strict base64, the Zstandard frame and
// the payload's lines. The input is used whole by each.
#include <openssl/evp.h>

#include "fuzz/fuzz_support.h"
#include "service/core/envelope.h"
#include "service/core/payload_lines.h"

using namespace vela::central;
using namespace vela::fuzz;

// Each reader gets the same bytes independently, so input refused by one still reaches the others,
// and an if skips just the checks that need its result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string repaired = repairUtf8(input);
  check(validUtf8(repaired), "repaired text is UTF-8", repaired);
  check(repaired.find('\0') == std::string::npos, "repaired text holds no NUL");
  // Anything else has to change, because the two checks above demand valid text without NUL.
  if (validUtf8(input) && input.find('\0') == std::string_view::npos) {
    check(repaired == input, "valid text is left as it is", repaired);
  }
  check(repairUtf8(repaired) == repaired, "repair is idempotent", repaired);

  if (auto payload = parsePayload(input)) {
    // Every record is its line of the repaired text, tag and fields joined again by "|".
    std::vector<std::string_view> lines;
    // The condition is <= so that text ending in a line break gives a last empty line: "a\nb\n"
    // gives "a", "b" and "". Empty text gives one empty line, so lines[0] exists for any input.
    for (size_t start = 0; start <= repaired.size();) {
      size_t end = std::min(repaired.find('\n', start), repaired.size());
      std::string_view line(repaired.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      start = end + 1;
    }
    int previous = 1;
    for (const auto& record : payload->lines) {
      check(record.lineNumber > previous, "records follow the header in order");
      previous = record.lineNumber;
      // Has to come before the indexing below; the check above already proved the number is
      // greater than 1.
      check(static_cast<size_t>(record.lineNumber) <= lines.size(), "record line exists");
      std::string rebuilt = record.metric;
      for (const auto& field : record.fields) rebuilt += "|" + field;
      std::string_view original = lines[static_cast<size_t>(record.lineNumber) - 1];
      check(rebuilt == original, "a record rebuilds its line", rebuilt);
    }
    // The header is compared without the line's first character. An empty first line would make
    // substr(1) throw.
    check(payload->header == lines[0].substr(1), "the header is the first line", payload->header);
  }

  if (auto decoded = decodeBase64Strict(input)) {
    // Four characters carry three bytes, less one per "=": "Zm8=" gives 4 / 4 * 3 - 1 = 2.
    size_t padding = input.ends_with("==") ? 2 : input.ends_with("=") ? 1 : 0;
    check(decoded->size() == input.size() / 4 * 3 - padding, "decoded length follows the text");
    // EVP_EncodeBlock also writes a closing NUL, hence the + 1; its return value leaves the NUL
    // out, and the resize then drops it.
    std::string encoded(4 * ((decoded->size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                            reinterpret_cast<const unsigned char*>(decoded->data()),
                            static_cast<int>(decoded->size()));
    encoded.resize(static_cast<size_t>(n));
    auto again = decodeBase64Strict(encoded);
    check(again.has_value() && *again == *decoded, "canonical base64 of the bytes decodes back");
  }

  constexpr size_t kLimit = 1 << 20;
  if (auto plain = decompressFrame(input, kLimit)) {
    check(plain->size() <= kLimit, "decompressed size stays within the limit");
  }
  // A fixed passphrase keeps a saved input reproducible. The result is discarded, as this call
  // only has to return.
  PayloadKey key = payloadKeyFromPassphrase("fuzz passphrase");
  (void)openSealedPayload(input, key, kLimit);
  return 0;
}
