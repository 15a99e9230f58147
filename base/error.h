// Error values for every fallible operation of the agent.
//
// Failures cross module boundaries only as values: `Result<T>` carries either a value or an
// `Error`, and `Status` carries success or an `Error`. An error holds the text an operator sees
// and, when it wraps another error, that cause, so callers can still inspect the original.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace vela {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Prefixes the cause's message: Error::wrap("failed to read config file: ", e) reads
  // "failed to read config file: <e>" and keeps e as the cause.
  static Error wrap(std::string_view prefix, const Error& cause) {
    Error e(std::string(prefix) + cause.message());
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace vela
