// Error values with a chain of context messages.
//
// An Error is a non-empty chain of entries, outermost context first and the
// root cause last. Each entry carries its own text and kind flags; the flags
// of the whole chain decide how a caller classifies the failure (a timeout
// or a failure to connect anywhere in the chain makes an RPC answer
// "unavailable", a not-found makes an image answer "not found", damaged
// data makes the search index start over from the store).
//
// Two renderings are used across the system:
//   chain_text():  "outer: inner: root"            (fatal_error reasons)
//   report():      "outer\n\nCaused by:\n    0: inner\n    1: root"
//                  (log fields that want the full report)
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::base {

enum class ErrorKind : std::uint8_t {
  kNone = 0,
  kTimeout = 1 << 0,
  kNetwork = 1 << 1,
  kNotFound = 1 << 2,
  // No connection was established: the name did not resolve (also through
  // encrypted DNS), the connect failed or was refused, or the TLS handshake
  // failed. A connection that broke later is kNetwork alone.
  kConnect = 1 << 3,
  // Stored bytes that cannot be what their writer wrote: a file of an
  // index cut short or overwritten. What was derived from a source of truth
  // can be thrown away and made again; other failures must not do that.
  kCorruption = 1 << 4,
};

constexpr ErrorKind operator|(ErrorKind a, ErrorKind b) {
  return static_cast<ErrorKind>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

class Error {
 public:
  struct Entry {
    std::string message;
    ErrorKind kinds = ErrorKind::kNone;
  };

  explicit Error(std::string message, ErrorKind kinds = ErrorKind::kNone);

  // Wraps this error under a new outermost context.
  Error context(std::string message) const&;
  Error context(std::string message) &&;

  // The outermost text (the error's own display text).
  const std::string& message() const { return chain_.front().message; }
  // The innermost text.
  const std::string& root_cause() const { return chain_.back().message; }
  const std::vector<Entry>& chain() const { return chain_; }

  // True when any entry of the chain carries the kind.
  bool has_kind(ErrorKind kind) const;
  bool is_timeout() const { return has_kind(ErrorKind::kTimeout); }
  bool is_network() const { return has_kind(ErrorKind::kNetwork); }
  bool is_not_found() const { return has_kind(ErrorKind::kNotFound); }
  bool is_connect_failure() const { return has_kind(ErrorKind::kConnect); }
  bool is_corruption() const { return has_kind(ErrorKind::kCorruption); }

  std::string chain_text() const;
  std::string report() const;

  friend bool operator==(const Error& a, const Error& b);

 private:
  std::vector<Entry> chain_;  // never empty, outermost first
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> make_error(std::string message,
                                         ErrorKind kinds = ErrorKind::kNone) {
  return std::unexpected<Error>(Error(std::move(message), kinds));
}

// Adds a context to the error of a failed result; passes success through.
template <typename T>
std::expected<T, Error> with_context(std::expected<T, Error> r, std::string message) {
  if (!r) return std::unexpected<Error>(std::move(r.error()).context(std::move(message)));
  return r;
}

}  // namespace orvel::base
