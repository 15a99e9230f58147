#include "central/seal.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/build_settings.h"
#include "base/process.h"
#include "support/scratch.h"

namespace vela {
namespace {

// An opener written against the format alone, with code we did not write: Python's
// `cryptography` for AES-256-GCM, its standard base64 decoder in strict mode. Standard input
// holds the passphrase in hex on the first line and the sealed text after it.
//   open   writes the decrypted Zstandard frame, or fails
//   flips  tries every envelope with one byte changed and prints the offsets that still open
constexpr const char* kOpener = R"PY(
import base64, hashlib, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode = sys.argv[1]
data = sys.stdin.buffer.read()
first, sealed = data.split(b"\n", 1)
key = hashlib.sha256(bytes.fromhex(first.decode())).digest()
envelope = base64.b64decode(sealed, validate=True)
aead = AESGCM(key)
def open_envelope(env):
    return aead.decrypt(env[:12], env[12:], None)
if mode == "open":
    sys.stdout.buffer.write(open_envelope(envelope))
else:
    for i in range(len(envelope)):
        changed = bytearray(envelope)
        changed[i] ^= 0x01
        try:
            open_envelope(bytes(changed))
            print(i)
        except Exception:
            pass
)PY";

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

ProcessOutput runOpener(const std::string& mode, std::string_view passphrase,
                        const std::string& sealed) {
  SystemProcessRunner runner;
  auto out = runner.run({"python3", "-c", kOpener, mode},
                        {.captureStderr = true, .stdinText = hex(passphrase) + "\n" + sealed});
  EXPECT_TRUE(out.has_value()) << "python3 did not start";
  return out.value_or(ProcessOutput{});
}

// Decrypts with Python and decompresses with the zstd command-line tool, which also verifies the
// frame's content checksum. Returns the frame and the payload.
struct Opened {
  std::string frame;
  std::string payload;
};
Opened openSealed(const std::string& sealed) {
  auto decrypted = runOpener("open", builtSettings().payloadPassphrase, sealed);
  EXPECT_TRUE(decrypted.ok()) << decrypted.err;
  SystemProcessRunner runner;
  auto plain = runChecked(runner, {"zstd", "-d", "-c", "-q"}, {.stdinText = decrypted.out});
  EXPECT_TRUE(plain.has_value()) << (plain ? "" : plain.error().message());
  return {decrypted.out, plain.value_or("")};
}

// What `zstd -lv` reports about a frame (window size, checksum).
std::string describeFrame(const std::string& frame) {
  testing::ScratchDir dir;
  dir.write("frame.zst", frame);
  SystemProcessRunner runner;
  auto listing = runChecked(runner, {"zstd", "-lv", dir.file("frame.zst")});
  EXPECT_TRUE(listing.has_value());
  return listing.value_or("");
}

std::size_t decodedLength(const std::string& base64) {
  std::size_t padding = 0;
  for (auto it = base64.rbegin(); it != base64.rend() && *it == '='; ++it) {
    ++padding;
  }
  return base64.size() / 4 * 3 - padding;
}

std::string randomBytes(std::size_t n) {
  std::mt19937_64 gen(42);
  std::string bytes(n, '\0');
  for (auto& c : bytes) {
    c = static_cast<char>(gen());
  }
  return bytes;
}

TEST(Seal, OpensWithIndependentToolsAndNeverRepeats) {
  const std::string payload =
      "#col-1234|pg_vela|3.16.131\n"
      "CPU_USAGE|12.5|3.1\n"
      "PG_ACTIVITY|postgres|active|São Paulo ☕\n"
      "#footer|3|0\n";
  auto first = CompressAndEncrypt(payload);
  auto second = CompressAndEncrypt(payload);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(*first, *second);

  for (const auto* sealed : {&*first, &*second}) {
    EXPECT_EQ(sealed->size() % 4, 0u);
    EXPECT_EQ(sealed->find_first_of("\r\n"), std::string::npos);
    Opened opened = openSealed(*sealed);
    EXPECT_EQ(opened.payload, payload);
    // nonce, ciphertext of exactly the frame, tag; nothing else in the envelope
    EXPECT_EQ(decodedLength(*sealed), 12 + opened.frame.size() + 16);
    EXPECT_NE(describeFrame(opened.frame).find("Check: XXH64"), std::string::npos);
  }
}

TEST(Seal, EmptyPayloadStillMakesAFullEnvelope) {
  auto sealed = CompressAndEncrypt("");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  EXPECT_GE(decodedLength(*sealed), 28u);
  EXPECT_EQ(openSealed(*sealed).payload, "");
}

TEST(Seal, AnyChangedByteOrAnotherKeyFailsAuthentication) {
  auto sealed = CompressAndEncrypt("PG_LOCKS|0|0|0\n");
  ASSERT_TRUE(sealed.has_value());
  auto flips = runOpener("flips", builtSettings().payloadPassphrase, *sealed);
  ASSERT_TRUE(flips.ok()) << flips.err;
  EXPECT_EQ(flips.out, "") << "offsets that opened after a change";

  auto foreign = CompressAndEncrypt("PG_LOCKS|0|0|0\n", payloadKeyFrom("another passphrase"));
  ASSERT_TRUE(foreign.has_value());
  EXPECT_FALSE(runOpener("open", builtSettings().payloadPassphrase, *foreign).ok());
  EXPECT_TRUE(runOpener("open", "another passphrase", *foreign).ok());
}

TEST(Seal, SizeFollowsHowWellThePayloadCompresses) {
  std::string repetitive;
  while (repetitive.size() < 500'000) {
    repetitive += "PG_TABLE_STATS|public|orders|1024|0|17\n";
  }
  repetitive.resize(500'000);
  auto small = CompressAndEncrypt(repetitive);
  ASSERT_TRUE(small.has_value());
  EXPECT_LT(small->size(), repetitive.size() / 50);
  EXPECT_EQ(openSealed(*small).payload, repetitive);

  // Random bytes do not compress: base64 adds a third, the envelope 28 bytes, the frame a little.
  const std::string noise = randomBytes(500'000);
  auto large = CompressAndEncrypt(noise);
  ASSERT_TRUE(large.has_value());
  EXPECT_GT(large->size(), (noise.size() + 28) * 4 / 3);
  EXPECT_LT(large->size(), (noise.size() + 28 + 200) * 4 / 3);
  EXPECT_EQ(openSealed(*large).payload, noise);
}

// The receiver sizes its decoder by the frame's window; at level 11 the library's own choice for
// large input would be 4 MiB.
TEST(Seal, LargePayloadsUseAnEightMiBWindow) {
  std::string big;
  while (big.size() < 12'000'000) {
    big += "PG_STAT_STATEMENTS|select 1|42|0.5\n";
  }
  auto sealed = CompressAndEncrypt(big);
  ASSERT_TRUE(sealed.has_value());
  Opened opened = openSealed(*sealed);
  EXPECT_EQ(opened.payload.size(), big.size());
  EXPECT_NE(describeFrame(opened.frame).find("Window Size: 8.00 MiB"), std::string::npos);
}

}  // namespace
}  // namespace vela
