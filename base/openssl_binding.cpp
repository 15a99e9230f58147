#include "base/openssl_binding.h"

#include "base/http.h"
#include "base/text.h"

namespace vela {

Result<const SharedCipher*> sharedCipher() {
  // An online run has mapped this library already, through libcurl: opening it again only takes
  // another reference.
  static const Result<SharedCipher> cipher = []() -> Result<SharedCipher> {
    auto library = openLibrary("libcrypto.so.3", "libcrypto");
    if (!library) return fail(library.error());
    return bindFunctions<SharedCipher>(*library, "libcrypto");
  }();
  if (!cipher) return fail(cipher.error());
  return &*cipher;
}

std::string sharedCipherError(const SharedCipher& cipher) {
  unsigned long code = cipher.ERR_get_error();
  cipher.ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  cipher.ERR_error_string_n(code, text, sizeof text);
  return text;
}

const CurlTls* curlTls() {
  // Resolved through libcurl's handle, whose dependencies include the libssl it was built with.
  static const Result<CurlTls> tls = []() -> Result<CurlTls> {
    auto backend = curlTlsBackend();
    if (!backend) return fail(backend.error());
    if (!startsWith(*backend, "OpenSSL/")) return fail("libcurl's TLS is " + *backend);
    auto library = curlLibraryHandle();
    if (!library) return fail(library.error());
    return bindFunctions<CurlTls>(*library, "libcurl's libssl");
  }();
  return tls ? &*tls : nullptr;
}

}  // namespace vela
