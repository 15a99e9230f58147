// Which copy of OpenSSL each part of the agent calls, and the tables that reach the shared one.
//
// One agent process can hold two copies of libcrypto, and this is the rule between them:
//
// - The copy linked into the executable (libcrypto.a) serves the functions that keep no state
//   in the library and need none of its providers: the direct digests (MD5, SHA256_Init/Update/
//   Final), OPENSSL_cleanse and the base64 block encoder EVP_EncodeBlock. Any file calls them by
//   name. Every run uses some of them, and from the archive they cost no loading at start.
// - The shared libcrypto and libssl, the pair that libcurl loads for its TLS, serve everything
//   else: the EVP cipher of the payload sealing with its error queue, and every function that
//   touches a TLS object of libcurl's connections (SSL_CTX, SSL, SSL_SESSION). They are reached
//   only through the tables below, never by name.
//
// Why not one copy: linked statically, the EVP cipher layer brings OpenSSL's whole provider table
// into the executable, some 16,000 relocations at every start, -version and local-only runs
// included, for a cipher that only an online run uses once. Linked as a shared library, libcrypto
// costs about 5 ms of relocation and 1.6 MiB of mapped pages at every start. An online run maps
// the shared pair anyway, through libcurl, so using it there costs nothing more. And the TLS
// objects belong to libcurl's libssl whatever the agent links: a function of the other copy would
// read them with another library's layout and state.
//
// tests/base/openssl_copies_test.sh holds the agent to this: an object file of the agent that
// refers to an OpenSSL function outside the static list above fails it.
//
// Failures: the shared library cannot be opened or lacks a function; the cipher table then
// returns the error, the TLS table nothing (handshakes are simply full ones).
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <string>

#include "base/error.h"
#include "base/shared_library.h"

namespace vela {

// AES-256-GCM encryption and the error queue, from the shared libcrypto.
#define VELA_SHARED_CIPHER_FUNCTIONS(X)                                                   \
  X(EVP_aes_256_gcm) X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_ctrl) \
  X(EVP_EncryptInit_ex) X(EVP_EncryptUpdate) X(EVP_EncryptFinal_ex) X(ERR_get_error)      \
  X(ERR_error_string_n) X(ERR_clear_error)
VELA_FUNCTION_TABLE(SharedCipher, VELA_SHARED_CIPHER_FUNCTIONS);

// The shared libcrypto's cipher functions, opened on the first call.
Result<const SharedCipher*> sharedCipher();
// The text of the shared copy's most recent error on this thread; its queue is emptied.
std::string sharedCipherError(const SharedCipher& cipher);

// The session-cache functions of the libssl that libcurl's connections use.
#define VELA_CURL_TLS_FUNCTIONS(X)                                                          \
  X(SSL_CTX_ctrl) X(SSL_CTX_sess_set_new_cb) X(SSL_CTX_set_info_callback) X(SSL_get_SSL_CTX) \
  X(SSL_set_session) X(SSL_SESSION_free) X(i2d_SSL_SESSION) X(d2i_SSL_SESSION)               \
  X(SSL_SESSION_get0_ticket) X(SSL_SESSION_get_time) X(SSL_SESSION_get_timeout)              \
  X(SSL_SESSION_is_resumable)
VELA_FUNCTION_TABLE(CurlTls, VELA_CURL_TLS_FUNCTIONS);

// libcurl's libssl functions, resolved through libcurl on the first call (which loads libcurl);
// nullptr when libcurl cannot be loaded, its TLS backend is not OpenSSL or a function is missing.
const CurlTls* curlTls();

}  // namespace vela
