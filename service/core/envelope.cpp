/*
 * Turns a sealed body back into text in three stages, each fed by the one before: base64 to bytes,
 * AES-256-GCM to a compressed frame, Zstandard to plain text. The tag is verified before
 * decompression, so openSealed hands the decompressor only data that was sealed with the key. The
 * first stage to fail ends the work, and its rejection is passed up unchanged. Between calls only
 * a decompression context per thread is kept.
 */
#include "service/core/envelope.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader and the window limit
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zstd.h>

#include <array>
#include <memory>
#include <string_view>

namespace vela::central {

namespace {

constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// Agents compress with an 8 MiB window. A frame that does not declare its size is decompressed in
// steps through a window buffer, and a larger window would only let a sender make us allocate.
constexpr int kMaxWindowLog = 23;

// Built at compile time. Every byte outside the alphabet maps to -1, '=' included, so padding has
// to be handled before the lookup.
constexpr std::array<signed char, 256> kBase64Values = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  }
  return values;
}();

int base64Value(unsigned char c) { return kBase64Values[c]; }

}  // namespace

// A SHA-256 digest is 32 bytes, just what AES-256 needs, so a passphrase of any length fits.
PayloadKey payloadKeyFromPassphrase(std::string_view passphrase) {
  PayloadKey key{};
  SHA256(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), key.data());
  return key;
}

Checked<std::string> decodeBase64Strict(std::string_view text) {
  // Past this check there are at least 4 characters, which the look at the last two relies on.
  if (text.empty() || text.size() % 4 != 0) return reject(400, "malformed base64 body");
  size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // Eight characters ending in "==" give 8 / 4 * 3 - 2 = 4 bytes.
  std::string out(text.size() / 4 * 3 - padding, '\0');
  char* to = out.data();
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    for (size_t j = 0; j < 4; ++j) {
      const unsigned char c = static_cast<unsigned char>(text[i + j]);
      // Only the counted places at the end of the last group may hold '='. Anywhere else it
      // reaches the table and is refused, as in "A===", where the padding is 2 but the second
      // character is '=' too.
      if (last && c == '=' && j >= 4 - padding) {
        v[j] = 0;
        continue;
      }
      v[j] = base64Value(c);
      if (v[j] < 0) return reject(400, "malformed base64 body");
    }
    const unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    *to++ = static_cast<char>(triple >> 16);
    if (!last || padding < 2) *to++ = static_cast<char>((triple >> 8) & 0xff);
    if (!last || padding < 1) *to++ = static_cast<char>(triple & 0xff);
  }
  return out;
}

Checked<std::string> openEnvelope(std::string_view envelope, const PayloadKey& key) {
  // Exactly 28 bytes is allowed: an empty ciphertext, whose tag is still checked.
  if (envelope.size() < kNonceBytes + kTagBytes) return reject(400, "envelope too short");
  const auto* bytes = reinterpret_cast<const unsigned char*>(envelope.data());
  const size_t cipherLen = envelope.size() - kNonceBytes - kTagBytes;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string plain(cipherLen, '\0');
  int len = 0;
  int finalLen = 0;
  // The tag is copied out because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  unsigned char tag[kTagBytes];
  std::copy(bytes + kNonceBytes + cipherLen, bytes + envelope.size(), tag);
  // The order is fixed: key and nonce, then ciphertext, then the expected tag, which the final
  // call compares. GCM's default nonce length is 12 bytes, so none is set. The decrypted bytes in
  // `plain` are unverified until the final call succeeds, and must not be used before that.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        bytes + kNonceBytes, static_cast<int>(cipherLen)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                          &finalLen) == 1;
  // A wrong passphrase and a tampered envelope look the same from here: the tag does not verify.
  if (!ok) return reject(400, "payload authentication failed");
  plain.resize(static_cast<size_t>(len + finalLen));
  return plain;
}

Checked<std::string> decompressFrame(std::string_view frame, size_t maxBytes) {
  ZSTD_frameHeader header{};
  // A result above 0 means the header is cut short, an error code is also nonzero, and both are
  // refused here. Skippable frames fail the type test.
  if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0 ||
      header.frameType != ZSTD_frame) {
    return reject(400, "corrupt compressed frame");
  }
  if (!header.checksumFlag) return reject(400, "compressed frame carries no checksum");
  // The unknown marker is the largest 64-bit value, so it must be ruled out before comparing.
  // Checking here keeps a declared size above the limit from being allocated.
  if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && header.frameContentSize > maxBytes) {
    return reject(413, "payload larger than the service accepts");
  }
  if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
    // The usual frame declares its size: read in one call into a buffer of that size, with a
    // context kept by the thread, since making one costs more than decompressing a small
    // payload. One call needs no window buffer, so the context stays small.
    const size_t frameSize = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(frameSize)) return reject(400, "corrupt compressed frame");
    // ZSTD_decompressDCtx would go on to decode further frames, so anything after the first is
    // refused beforehand.
    if (frameSize != frame.size()) return reject(400, "data after the compressed frame");
    thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> kept(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!kept) return reject(503, "decompressor unavailable");
    // Clears whatever an earlier call on this thread left behind, including one that failed
    // midway.
    ZSTD_DCtx_reset(kept.get(), ZSTD_reset_session_and_parameters);
    std::string out(static_cast<size_t>(header.frameContentSize), '\0');
    const size_t got = ZSTD_decompressDCtx(kept.get(), out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(got) || got != out.size()) return reject(400, "corrupt compressed frame");
    return out;
  }
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return reject(503, "decompressor unavailable");
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kMaxWindowLog);

  std::string out;
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  size_t remaining = 1;
  // A return of 0 means the frame is decoded and fully flushed. Each round adds room for 64 KiB
  // and cuts back to what was written, so the output passes maxBytes by at most one chunk before
  // it is refused. A full chunk may mean more output is waiting even when the input is used up, so
  // that case goes round again.
  while (remaining != 0) {
    const size_t chunk = 64 * 1024;
    const size_t before = out.size();
    out.resize(before + chunk);
    ZSTD_outBuffer dst{out.data() + before, chunk, 0};
    remaining = ZSTD_decompressStream(dctx.get(), &dst, &in);
    out.resize(before + dst.pos);
    if (ZSTD_isError(remaining)) return reject(400, "corrupt compressed frame");
    if (out.size() > maxBytes) return reject(413, "payload larger than the service accepts");
    // No progress with input left over and the frame unfinished: truncated.
    if (remaining != 0 && in.pos == in.size && dst.pos < chunk) {
      return reject(400, "corrupt compressed frame");
    }
  }
  // The loop stops at the end of the first frame, so unread input is trailing data.
  if (in.pos != in.size) return reject(400, "data after the compressed frame");
  return out;
}

Checked<OpenedPayload> openSealed(std::string_view body, const PayloadKey& key, size_t maxPlainBytes) {
  auto envelope = decodeBase64Strict(body);
  if (!envelope) return std::unexpected(envelope.error());
  auto frame = openEnvelope(*envelope, key);
  if (!frame) return std::unexpected(frame.error());
  auto text = decompressFrame(*frame, maxPlainBytes);
  if (!text) return std::unexpected(text.error());
  // openEnvelope has already required 28 bytes, so the nonce is always complete.
  return OpenedPayload{envelope->substr(0, kNonceBytes), std::move(*text)};
}

Checked<std::string> openSealedPayload(std::string_view body, const PayloadKey& key,
                                       size_t maxPlainBytes) {
  auto opened = openSealed(body, key, maxPlainBytes);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->text);
}

size_t sealedSizeBound(size_t maxPlainBytes) {
  const size_t envelope = kNonceBytes + ZSTD_compressBound(maxPlainBytes) + kTagBytes;
  // Rounds up to whole groups of three: a 100-byte envelope gives 102 / 3 * 4 = 136 characters.
  return (envelope + 2) / 3 * 4;
}

}  // namespace vela::central
