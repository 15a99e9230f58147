// Base64 text of binary data, in the standard and the URL-safe alphabet, through OpenSSL's block
// encoder (the statically linked copy, see base/openssl_binding.h). Pure functions, no failure
// case.
#pragma once

#include <string>
#include <string_view>

namespace vela {

// The standard alphabet with "=" padding and no line breaks.
std::string base64(std::string_view bytes);
// The URL-safe alphabet ("-" and "_" for "+" and "/") without padding.
std::string base64URL(std::string_view bytes);

}  // namespace vela
