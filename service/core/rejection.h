// Why the service turns a request away: the HTTP status it answers and the short message of its
// JSON body. The work functions return these as values; only the HTTP layer renders them.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vela::central {

struct Rejection {
  int status = 400;
  std::string message;
};

template <typename T>
using Checked = std::expected<T, Rejection>;

inline std::unexpected<Rejection> reject(int status, std::string message) {
  return std::unexpected<Rejection>(Rejection{status, std::move(message)});
}

}  // namespace vela::central
