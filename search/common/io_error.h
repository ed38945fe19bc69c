// The engine's I/O error value.
//
// Three shapes exist, and both the display text and the debug form depend
// on which one an error has:
//   os      an operating-system error number, e.g. from open(2)
//           display: "<strerror> (os error N)"
//           debug:   Os { code: N, kind: NotFound, message: "<strerror>" }
//   custom  a kind with a message of our own
//           display: the message
//           debug:   Custom { kind: InvalidData, error: "<message>" }
//   simple  a kind alone
//           display: the kind's description ("entity not found", ...)
//           debug:   Kind(NotFound)
// Values are cheap to copy (the message is shared).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sorvik {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

std::string_view io_error_kind_name(IoErrorKind kind);         // "NotFound"
std::string_view io_error_kind_description(IoErrorKind kind);  // "entity not found"
IoErrorKind io_error_kind_from_errno(int code);

class IoError {
 public:
  // An error of the given kind with a message of our own.
  IoError(IoErrorKind kind, std::string message);
  static IoError from_kind(IoErrorKind kind);
  static IoError from_errno(int code);
  static IoError last_os_error();  // from errno

  IoErrorKind kind() const { return kind_; }
  // 0 unless this is an operating-system error.
  int os_code() const { return os_code_; }
  std::string display() const;
  std::string debug() const;
  // The error with " at path " and the path's debug form appended to its
  // message, keeping its kind.
  IoError with_path(std::string_view path) const;

  friend bool operator==(const IoError& a, const IoError& b);

 private:
  enum class Shape : std::uint8_t { kOs, kCustom, kSimple };
  IoError() = default;
  Shape shape_ = Shape::kSimple;
  IoErrorKind kind_ = IoErrorKind::Other;
  int os_code_ = 0;
  std::shared_ptr<const std::string> message_;
};

// An I/O error of the given kind that shows the carried error's text.
inline IoError wrap_error_as_io_error(IoErrorKind kind, std::string error_display) {
  return IoError(kind, std::move(error_display));
}

}  // namespace sorvik
