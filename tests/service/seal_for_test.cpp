/*
 * Builds sealed payload bodies for tests in two ways. sealPayload runs the agent's own
 * CompressAndEncrypt, while zstdFrame and sealFrame do the steps separately, so a test can change
 * the frame before it is encrypted. unbase64 and base64 open and close a finished body to alter
 * the envelope.
 */
#include "service/seal_for_test.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <zstd.h>

#include <stdexcept>

#include "central/seal.h"

namespace vela::testing {

std::string zstdFrame(std::string_view payload, bool checksum) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 11);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 23);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  // The bound is the worst case for this input size, so compression cannot run out of room.
  std::string out(ZSTD_compressBound(payload.size()), '\0');
  const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), payload.data(), payload.size());
  // Freed before the error check, so the throw does not leak it.
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd failed");
  out.resize(n);
  return out;
}

std::string sealFrame(std::string_view frame, std::string_view passphrase) {
  unsigned char key[32];
  SHA256(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), key);
  unsigned char nonce[12];
  RAND_bytes(nonce, sizeof nonce);
  std::string envelope(reinterpret_cast<char*>(nonce), sizeof nonce);
  // Nonce, ciphertext, tag: a 5-byte frame gives 33 bytes, with the tag at offset 17. The resize
  // may move the buffer, so the pointer is taken after it.
  envelope.resize(12 + frame.size() + 16);
  auto* out = reinterpret_cast<unsigned char*>(envelope.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
  EVP_EncryptUpdate(ctx, out + 12, &len, reinterpret_cast<const unsigned char*>(frame.data()),
                    static_cast<int>(frame.size()));
  EVP_EncryptFinal_ex(ctx, out + 12 + len, &fin);
  // The tag exists only after the final call. GCM adds no padding, so the ciphertext is as long as
  // the frame.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + 12 + frame.size());
  EVP_CIPHER_CTX_free(ctx);
  return base64(envelope);
}

std::string sealPayload(std::string_view payload, std::string_view passphrase) {
  auto sealed = CompressAndEncrypt(payload, payloadKeyFrom(passphrase));
  if (!sealed) throw std::runtime_error(sealed.error().message());
  return *sealed;
}

std::string base64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends: 4
  // bytes need 8 + 1. The returned count leaves the NUL out.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string unbase64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("bad base64");
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" decodes to 3, and taking off the 2 pads
  // leaves 1.
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace vela::testing
