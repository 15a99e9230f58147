// SHA-256 of the passphrase uses the direct digest functions, like base/digest.cpp, and the cipher
// comes from the shared libcrypto, opened when the first payload is sealed. Linked statically,
// OpenSSL's EVP layer brings its whole provider table into the executable: some 16,000 start-up
// relocations that every run would pay, -version and local-only runs included, for a cipher that
// only an online run uses once. An online run has mapped the shared libcrypto already, through
// libcurl, so opening it here costs nothing more.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "central/seal.h"

#include <dlfcn.h>
#include <sys/random.h>
#include <zstd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "base/build_settings.h"

namespace vela {
namespace {

constexpr int kZstdLevel = 11;
constexpr int kZstdWindowLog = 23;  // 8 MiB
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct GcmApi {
  decltype(&EVP_aes_256_gcm) aes_256_gcm;
  decltype(&EVP_CIPHER_CTX_new) ctx_new;
  decltype(&EVP_CIPHER_CTX_free) ctx_free;
  decltype(&EVP_CIPHER_CTX_ctrl) ctx_ctrl;
  decltype(&EVP_EncryptInit_ex) encrypt_init;
  decltype(&EVP_EncryptUpdate) encrypt_update;
  decltype(&EVP_EncryptFinal_ex) encrypt_final;
  decltype(&ERR_get_error) err_get;
  decltype(&ERR_error_string_n) err_string;
  decltype(&ERR_clear_error) err_clear;
};

template <typename Fn>
bool bind(void* library, const char* name, Fn& target) {
  target = reinterpret_cast<Fn>(::dlsym(library, name));
  return target != nullptr;
}

Result<const GcmApi*> gcmApi() {
  static std::once_flag once;
  static GcmApi api;
  static std::string loadError;
  std::call_once(once, [] {
    void* library = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      loadError = std::string("cannot load libcrypto: ") + (why ? why : "unknown error");
      return;
    }
    bool complete = bind(library, "EVP_aes_256_gcm", api.aes_256_gcm) &&
                    bind(library, "EVP_CIPHER_CTX_new", api.ctx_new) &&
                    bind(library, "EVP_CIPHER_CTX_free", api.ctx_free) &&
                    bind(library, "EVP_CIPHER_CTX_ctrl", api.ctx_ctrl) &&
                    bind(library, "EVP_EncryptInit_ex", api.encrypt_init) &&
                    bind(library, "EVP_EncryptUpdate", api.encrypt_update) &&
                    bind(library, "EVP_EncryptFinal_ex", api.encrypt_final) &&
                    bind(library, "ERR_get_error", api.err_get) &&
                    bind(library, "ERR_error_string_n", api.err_string) &&
                    bind(library, "ERR_clear_error", api.err_clear);
    if (!complete) {
      loadError = "cannot load libcrypto: a function is missing";
    }
  });
  if (!loadError.empty()) {
    return fail(loadError);
  }
  return &api;
}

// The text of the most recent error of the shared libcrypto on this thread; its queue is emptied.
std::string openSSLError(const GcmApi& api) {
  unsigned long code = api.err_get();
  api.err_clear();
  if (code == 0) {
    return "unknown OpenSSL error";
  }
  char text[256];
  api.err_string(code, text, sizeof text);
  return text;
}

struct ZstdContextFree {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};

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
  std::string frame(ZSTD_compressBound(payload.size()), '\0');
  size_t written = ZSTD_compress2(ctx.get(), frame.data(), frame.size(), payload.data(),
                                  payload.size());
  if (ZSTD_isError(written)) {
    return fail(std::string("erro ao comprimir com ZSTD: ") + ZSTD_getErrorName(written));
  }
  frame.resize(written);
  return frame;
}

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
    if (n == 0) {
      return fail("erro ao gerar nonce: unexpected EOF");
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock writes the standard alphabet with padding and no line breaks, plus a NUL.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  auto* out = reinterpret_cast<unsigned char*>(text.data());
  std::size_t written = 0;
  // EVP_EncodeBlock takes an int length; feed it whole groups of three bytes.
  constexpr std::size_t kChunk = (INT_MAX / 4 / 3) * 3;
  for (std::size_t done = 0; done < bytes.size(); done += kChunk) {
    std::size_t n = std::min(kChunk, bytes.size() - done);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(out + written, in + done, static_cast<int>(n)));
  }
  text.resize(written);
  return text;
}

}  // namespace

PayloadKey::~PayloadKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

PayloadKey::PayloadKey(PayloadKey&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

PayloadKey& PayloadKey::operator=(PayloadKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

PayloadKey payloadKeyFrom(std::string_view passphrase) {
  PayloadKey key;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, passphrase.data(), passphrase.size());
  SHA256_Final(key.data(), &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return key;
}

PayloadKey getAESKey() { return payloadKeyFrom(builtSettings().payloadPassphrase); }

Result<std::string> CompressAndEncrypt(std::string_view payload) {
  return CompressAndEncrypt(payload, getAESKey());
}

Result<std::string> CompressAndEncrypt(std::string_view payload, const PayloadKey& key) {
  auto frame = compressFrame(payload);
  if (!frame) {
    return fail(frame.error());
  }
  if (frame->size() > static_cast<std::size_t>(INT_MAX)) {
    return fail("erro ao criptografar: payload too large");
  }

  auto api = gcmApi();
  if (!api) {
    return fail(Error::wrap("erro ao criar cipher AES: ", api.error()));
  }
  const GcmApi& gcm = **api;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(gcm.ctx_free)> ctx(gcm.ctx_new(), gcm.ctx_free);
  if (!ctx || gcm.encrypt_init(ctx.get(), gcm.aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return fail("erro ao criar cipher AES: " + openSSLError(gcm));
  }
  if (gcm.ctx_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return fail("erro ao criar GCM: " + openSSLError(gcm));
  }

  std::string envelope(kNonceSize + frame->size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(envelope.data());
  if (auto filled = fillNonce(nonce); !filled) {
    return fail(filled.error());
  }
  if (gcm.encrypt_init(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
    return fail("erro ao criar GCM: " + openSSLError(gcm));
  }

  unsigned char* out = nonce + kNonceSize;
  int produced = 0;
  int finalBytes = 0;
  if (gcm.encrypt_update(ctx.get(), out, &produced,
                         reinterpret_cast<const unsigned char*>(frame->data()),
                         static_cast<int>(frame->size())) != 1 ||
      gcm.encrypt_final(ctx.get(), out + produced, &finalBytes) != 1 ||
      static_cast<std::size_t>(produced + finalBytes) != frame->size() ||
      gcm.ctx_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + frame->size()) != 1) {
    return fail("erro ao criptografar: " + openSSLError(gcm));
  }
  return base64(envelope);
}

}  // namespace vela
