/*
 * Seals payloads with the test helpers, opens them with the service's code and checks either the
 * plain text or the exact status and message of the refusal. A body is peeled in layers: base64,
 * then an authenticated envelope, then a zstd frame that must carry a checksum and stay under a
 * size cap. The broken bodies damage one layer and leave those outside it intact, so the message
 * shows which check refused them. A last test pins the forms and hashes of keys and the prefixes
 * of server ids.
 */
#include "service/core/envelope.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "service/core/credentials.h"
#include "service/seal_for_test.h"

namespace vela::central {
namespace {

using vela::testing::base64;
using vela::testing::sealFrame;
using vela::testing::sealPayload;
using vela::testing::unbase64;
using vela::testing::zstdFrame;

constexpr std::string_view kPassphrase = "shared-passphrase-for-the-tests-123";
// Limits the decompressed size, not the sealed one: kCap + 1 equal letters compress to a tiny body
// and are still refused with 413.
constexpr size_t kCap = 1 << 20;

// The offset counts from 1, the last byte, and must not exceed the envelope's size. The flip is
// made on the decoded bytes and encoded again, so the base64 stays valid and only authentication
// can fail.
std::string flipByte(std::string sealed, long offsetFromEnd) {
  std::string envelope = unbase64(sealed);
  envelope[envelope.size() - offsetFromEnd] ^= 0x01;
  return base64(envelope);
}

TEST(OpenSealedPayload, OpensWhatAnAgentSeals) {
  const std::string payload = "#AALL150525101500316131abcdef123456SN\nCPU_USAGE|12.5|0.001\n";
  auto opened = openSealedPayload(sealPayload(payload, kPassphrase),
                                  payloadKeyFromPassphrase(kPassphrase), kCap);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, payload);
}

// The frame with its declared content size moved by `delta` (the size's lowest byte; no carry).
std::string withDeclaredSize(std::string frame, int delta) {
  // Byte 4, right after the four magic bytes, describes the header. A single-segment frame has no
  // window byte, and the low two bits select a dictionary id of 0, 1, 2 or 4 bytes; the content
  // size follows. With a single segment and no dictionary, that is index 5.
  const auto descriptor = static_cast<unsigned char>(frame[4]);
  const bool singleSegment = (descriptor & 0x20) != 0;
  const size_t dictionaryBytes[] = {0, 1, 2, 4};
  const size_t at = 5 + (singleSegment ? 0 : 1) + dictionaryBytes[descriptor & 3];
  frame[at] = static_cast<char>(static_cast<unsigned char>(frame[at]) + delta);
  return frame;
}

TEST(OpenSealedPayload, RejectsBrokenBodies) {
  const std::string payload(5000, 'p');
  const std::string good = sealPayload(payload, kPassphrase);
  std::string frameWithBadChecksum = zstdFrame(payload);
  frameWithBadChecksum.back() ^= 0x01;  // the last four bytes are the content checksum
  // The malformed base64 bodies keep a length divisible by 4 where length is not the point: the
  // line break case has 8 + 1 + 3 = 12 characters, so only the character itself can be at fault.
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {"empty", "", 400, "malformed base64 body"},
      {"not base64", "!!!!" + good.substr(4), 400, "malformed base64 body"},
      {"length not a multiple of 4", good.substr(1), 400, "malformed base64 body"},
      {"padding inside", "AAA=" + good, 400, "malformed base64 body"},
      {"line break", good.substr(0, 8) + "\n" + good.substr(8, 3), 400, "malformed base64 body"},
      {"short envelope", base64(std::string(27, 'x')), 400, "envelope too short"},
      {"other passphrase", sealPayload(payload, "another-passphrase"), 400,
       "payload authentication failed"},
      {"tag flipped", flipByte(good, 1), 400, "payload authentication failed"},
      {"ciphertext flipped", flipByte(good, 20), 400, "payload authentication failed"},
      {"not a zstd frame", sealFrame("plain text, not compressed", kPassphrase), 400,
       "corrupt compressed frame"},
      {"frame without checksum", sealFrame(zstdFrame(payload, false), kPassphrase), 400,
       "compressed frame carries no checksum"},
      {"checksum mismatch", sealFrame(frameWithBadChecksum, kPassphrase), 400,
       "corrupt compressed frame"},
      {"truncated frame", sealFrame(zstdFrame(payload).substr(0, 12), kPassphrase), 400,
       "corrupt compressed frame"},
      {"data after the frame", sealFrame(zstdFrame(payload) + "tail", kPassphrase), 400,
       "data after the compressed frame"},
      {"declares a byte more", sealFrame(withDeclaredSize(zstdFrame(payload), 1), kPassphrase), 400,
       "corrupt compressed frame"},
      {"declares a byte less", sealFrame(withDeclaredSize(zstdFrame(payload), -1), kPassphrase), 400,
       "corrupt compressed frame"},
      {"over the cap", sealPayload(std::string(kCap + 1, 'a'), kPassphrase), 413,
       "payload larger than the service accepts"},
  };
  for (const auto& c : cases) {
    auto opened = openSealedPayload(c.body, payloadKeyFromPassphrase(kPassphrase), kCap);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().status, c.status) << c.name;
    EXPECT_EQ(opened.error().message, c.message) << c.name;
  }
  // The decompressor a thread keeps is not left broken by the frames it refused.
  auto opened = openSealedPayload(good, payloadKeyFromPassphrase(kPassphrase), kCap);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, payload);
}

TEST(OpenSealedPayload, StreamedFrameWithoutSizeIsCappedWhileDecompressing) {
  // A frame whose header does not declare its size is only caught by counting the output.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // The checksum has to be switched on, or the frame would be refused for lacking one before its
  // size mattered.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  const std::string big(kCap * 2, 'z');
  // With room for the worst case, the single ZSTD_e_end call below can finish the whole frame.
  std::string frame(ZSTD_compressBound(big.size()), '\0');
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer in{big.data(), big.size(), 0};
  ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  // Cuts the unused room off, which would otherwise count as data after the frame.
  frame.resize(out.pos);
  auto opened = decompressFrame(frame, kCap);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().status, 413);
}

TEST(Credentials, TransmissionFormAndHashes) {
  const std::string longKey(64, 'k');
  // A key of 64 characters is sent as a 22-character digest in the URL-safe alphabet, while one of
  // 63 goes out unchanged.
  EXPECT_EQ(transmissionForm(longKey), "oYzHcbgYj_lF0N13V8UP0Q");
  EXPECT_EQ(transmissionForm(std::string(63, 'k')), std::string(63, 'k'));
  // The published SHA-256 test value for "abc", in lowercase hex.
  EXPECT_EQ(keyHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string issued = newIngestKey();
  EXPECT_EQ(issued.size(), 64u);
  EXPECT_EQ(transmissionForm(issued).size(), 22u);
  EXPECT_NE(newIngestKey(), issued);
  EXPECT_EQ(newServerId("eu").substr(0, 4), "srvE");
  // An unknown region still yields an id, marked with "?" in place of the region's letter.
  EXPECT_EQ(newServerId("xx").substr(0, 4), "srv?");
}

}  // namespace
}  // namespace vela::central
