// The cipher comes from the shared libcrypto, opened when the first payload is sealed; the key's
// digest and its wiping from the linked one (base/openssl_binding.h).
#include "central/seal.h"

#include <sys/random.h>
#include <zstd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include "base/base64.h"
#include "base/build_settings.h"
#include "base/digest.h"
#include "base/openssl_binding.h"

namespace vela {
namespace {

constexpr int kZstdLevel = 11;
constexpr int kZstdWindowLog = 23;  // 8 MiB
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct ZstdContextFree {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};

// One call compresses the whole payload in memory; a compressor error comes back with the
// library's own name for it.
Result<std::string> compressFrame(std::string_view payload) {
  std::unique_ptr<ZSTD_CCtx, ZstdContextFree> ctx(ZSTD_createCCtx());
  if (!ctx) {
    return fail("erro ao criar encoder ZSTD: out of memory");
  }
  for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, kZstdLevel},
                              std::pair{ZSTD_c_windowLog, kZstdWindowLog},
                              std::pair{ZSTD_c_checksumFlag, 1}}) {
    size_t rc = ZSTD_CCtx_setParameter(ctx.get(), param, value);
    if (ZSTD_isError(rc)) {
      return fail(std::string("erro ao criar encoder ZSTD: ") + ZSTD_getErrorName(rc));
    }
  }
  // ZSTD_compressBound gives the largest size a frame of this input can reach, so the single call
  // below cannot run out of room. The resize afterwards cuts the buffer to the bytes really
  // written.
  std::string frame(ZSTD_compressBound(payload.size()), '\0');
  size_t written = ZSTD_compress2(ctx.get(), frame.data(), frame.size(), payload.data(),
                                  payload.size());
  if (ZSTD_isError(written)) {
    return fail(std::string("erro ao comprimir com ZSTD: ") + ZSTD_getErrorName(written));
  }
  frame.resize(written);
  return frame;
}

// `nonce` must have room for kNonceSize bytes. getrandom may deliver fewer bytes than asked or be
// interrupted by a signal, so the loop asks for the rest until all 12 are there: after a read of 5
// it asks for 7 at offset 5.
Status fillNonce(unsigned char* nonce) {
  std::size_t filled = 0;
  while (filled < kNonceSize) {
    ssize_t n = getrandom(nonce + filled, kNonceSize - filled, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(std::string("erro ao gerar nonce: ") + std::strerror(errno));
    }
    // A zero return would make no progress and keep the loop running forever, so it ends as an
    // error.
    if (n == 0) {
      return fail("erro ao gerar nonce: unexpected EOF");
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on an object that is about to
// die.
PayloadKey::~PayloadKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Moving a std::array of bytes copies them, so the source has to be wiped explicitly.
PayloadKey::PayloadKey(PayloadKey&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

PayloadKey& PayloadKey::operator=(PayloadKey&& other) noexcept {
  // Without this test a self-move would wipe the only copy of the key.
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

PayloadKey payloadKeyFrom(std::string_view passphrase) {
  // `finish` writes the digest straight into the key's buffer, so both sizes must agree.
  static_assert(PayloadKey::kSize == Sha256::kSize);
  PayloadKey key;
  Sha256 sha;
  sha.update(passphrase);
  sha.finish(key.data());
  return key;
}

PayloadKey getAESKey() { return payloadKeyFrom(builtSettings().payloadPassphrase); }

Result<std::string> CompressAndEncrypt(std::string_view payload) {
  // The temporary key lives until the inner call has returned and is wiped right after.
  return CompressAndEncrypt(payload, getAESKey());
}

// Compression comes first because ciphertext no longer compresses. The frame must stay unchanged
// until the tag has been read, since its size places the tag.
Result<std::string> CompressAndEncrypt(std::string_view payload, const PayloadKey& key) {
  auto frame = compressFrame(payload);
  if (!frame) {
    return fail(frame.error());
  }
  // EVP_EncryptUpdate takes its length as an int; a larger frame would be cut by the cast below.
  if (frame->size() > static_cast<std::size_t>(INT_MAX)) {
    return fail("erro ao criptografar: payload too large");
  }

  auto cipher = sharedCipher();
  if (!cipher) {
    return fail(Error::wrap("erro ao criar cipher AES: ", cipher.error()));
  }
  const SharedCipher& gcm = **cipher;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(gcm.EVP_CIPHER_CTX_free)> ctx(gcm.EVP_CIPHER_CTX_new(),
                                                                         gcm.EVP_CIPHER_CTX_free);
  // This first call only selects the cipher. The nonce length has to be settled before key and
  // nonce are given, which the second init does with a null cipher to keep this choice.
  if (!ctx || gcm.EVP_EncryptInit_ex(ctx.get(), gcm.EVP_aes_256_gcm(), nullptr, nullptr,
                                     nullptr) != 1) {
    return fail("erro ao criar cipher AES: " + sharedCipherError(gcm));
  }
  if (gcm.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return fail("erro ao criar GCM: " + sharedCipherError(gcm));
  }

  // A frame of 100 bytes gives 12 + 100 + 16 = 128 bytes here and 172 characters of base64.
  std::string envelope(kNonceSize + frame->size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(envelope.data());
  // Each call draws a new nonce, because GCM loses its protection when a nonce repeats under the
  // same key.
  if (auto filled = fillNonce(nonce); !filled) {
    return fail(filled.error());
  }
  if (gcm.EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
    return fail("erro ao criar GCM: " + sharedCipherError(gcm));
  }

  unsigned char* out = nonce + kNonceSize;
  int produced = 0;
  int finalBytes = 0;
  // The || chain fixes the order: encrypt, finish, compare lengths, then read the tag, which
  // exists only after the final step. GCM adds no padding, so the ciphertext must be as long as
  // the frame and the tag lands directly behind it.
  if (gcm.EVP_EncryptUpdate(ctx.get(), out, &produced,
                            reinterpret_cast<const unsigned char*>(frame->data()),
                            static_cast<int>(frame->size())) != 1 ||
      gcm.EVP_EncryptFinal_ex(ctx.get(), out + produced, &finalBytes) != 1 ||
      static_cast<std::size_t>(produced + finalBytes) != frame->size() ||
      gcm.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + frame->size()) !=
          1) {
    return fail("erro ao criptografar: " + sharedCipherError(gcm));
  }
  return base64(envelope);
}

}  // namespace vela
