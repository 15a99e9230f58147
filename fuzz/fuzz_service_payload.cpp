// The central service's readers of what an agent sends: strict base64, the Zstandard frame and
// the payload's lines. The input is used whole by each.
#include <openssl/evp.h>

#include "fuzz/fuzz_support.h"
#include "service/envelope.h"
#include "service/payload_lines.h"

using namespace vela::central;
using namespace vela::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string repaired = repairUtf8(input);
  check(validUtf8(repaired), "repaired text is UTF-8", repaired);
  check(repaired.find('\0') == std::string::npos, "repaired text holds no NUL");
  if (validUtf8(input) && input.find('\0') == std::string_view::npos) {
    check(repaired == input, "valid text is left as it is", repaired);
  }
  check(repairUtf8(repaired) == repaired, "repair is idempotent", repaired);

  if (auto payload = parsePayload(input)) {
    int previous = 1;
    for (const auto& line : payload->lines) {
      check(line.lineNumber > previous, "records follow the header in order");
      previous = line.lineNumber;
      check(!line.metric.empty() || !line.fields.empty(), "a record is not an empty line");
      check(line.metric.find('|') == std::string::npos, "the tag holds no bar", line.metric);
      checkOneLine(line.metric, "the tag is one line");
      for (const auto& field : line.fields) {
        check(field.find('|') == std::string::npos, "a field holds no bar", field);
        check(field.find('\n') == std::string::npos, "a field is one line", field);
        check(validUtf8(field), "a field is UTF-8", field);
      }
    }
    checkOneLine(payload->header, "the header is one line");
    checkOneLine(payload->footer, "the footer is one line");
  }

  if (auto decoded = decodeBase64Strict(input)) {
    size_t padding = input.ends_with("==") ? 2 : input.ends_with("=") ? 1 : 0;
    check(decoded->size() == input.size() / 4 * 3 - padding, "decoded length follows the text");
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
  PayloadKey key = payloadKeyFromPassphrase("fuzz passphrase");
  (void)openSealedPayload(input, key, kLimit);
  return 0;
}
