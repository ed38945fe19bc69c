/*
 * Maps error kinds to names and descriptions and errno codes to kinds, and builds and formats
 * IoError values in three shapes. Each factory sets shape_ and only the fields that shape uses.
 * Custom and os errors carry a shared message, os errors also keep the code, and simple errors
 * leave message_ null. display and debug switch on shape_, dereferencing message_ only for shapes
 * whose factories set it. with_path turns an error of any shape into a custom one of the same
 * kind.
 */
#include "search/common/io_error.h"

#include <cerrno>

#include "base/os.h"
#include "search/common/debug_text.h"

namespace sorvik {

namespace {

struct KindInfo {
  std::string_view name;
  std::string_view description;
};

// One table serves both name and description so the two stay in step. Other, and any value beyond
// the enumerators, falls through to "Other".
KindInfo kind_info(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return {"NotFound", "entity not found"};
    case IoErrorKind::PermissionDenied: return {"PermissionDenied", "permission denied"};
    case IoErrorKind::ConnectionRefused: return {"ConnectionRefused", "connection refused"};
    case IoErrorKind::ConnectionReset: return {"ConnectionReset", "connection reset"};
    case IoErrorKind::AlreadyExists: return {"AlreadyExists", "entity already exists"};
    case IoErrorKind::WouldBlock: return {"WouldBlock", "operation would block"};
    case IoErrorKind::NotADirectory: return {"NotADirectory", "not a directory"};
    case IoErrorKind::IsADirectory: return {"IsADirectory", "is a directory"};
    case IoErrorKind::DirectoryNotEmpty: return {"DirectoryNotEmpty", "directory not empty"};
    case IoErrorKind::InvalidInput: return {"InvalidInput", "invalid input parameter"};
    case IoErrorKind::InvalidData: return {"InvalidData", "invalid data"};
    case IoErrorKind::TimedOut: return {"TimedOut", "timed out"};
    case IoErrorKind::WriteZero: return {"WriteZero", "write zero"};
    case IoErrorKind::StorageFull: return {"StorageFull", "no storage space"};
    case IoErrorKind::Interrupted: return {"Interrupted", "operation interrupted"};
    case IoErrorKind::Unsupported: return {"Unsupported", "unsupported"};
    case IoErrorKind::UnexpectedEof: return {"UnexpectedEof", "unexpected end of file"};
    case IoErrorKind::OutOfMemory: return {"OutOfMemory", "out of memory"};
    case IoErrorKind::Other: break;
  }
  return {"Other", "other error"};
}

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) { return kind_info(kind).name; }
std::string_view io_error_kind_description(IoErrorKind kind) { return kind_info(kind).description; }

// EACCES and EPERM both become PermissionDenied. Any code not listed maps to Other, though
// from_errno still keeps the code itself.
IoErrorKind io_error_kind_from_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EWOULDBLOCK: return IoErrorKind::WouldBlock;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ENOSPC: return IoErrorKind::StorageFull;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}

// The message lives behind a shared_ptr, so copies share one string. os_code_ stays 0.
IoError::IoError(IoErrorKind kind, std::string message)
    : shape_(Shape::kCustom), kind_(kind),
      message_(std::make_shared<const std::string>(std::move(message))) {}

// message_ stays null; the simple shape's texts come from the kind alone.
IoError IoError::from_kind(IoErrorKind kind) {
  IoError e;
  e.shape_ = Shape::kSimple;
  e.kind_ = kind;
  return e;
}

// Example: from_errno(ENOENT) gives kind NotFound, os_code ENOENT and the operating system's
// message for that code.
IoError IoError::from_errno(int code) {
  IoError e;
  e.shape_ = Shape::kOs;
  e.kind_ = io_error_kind_from_errno(code);
  e.os_code_ = code;
  e.message_ = std::make_shared<const std::string>(orvel::base::os_error_message(code));
  return e;
}

// errno is read at the moment of the call, so it must come before anything else that may overwrite
// errno.
IoError IoError::last_os_error() { return from_errno(errno); }

std::string IoError::display() const {
  switch (shape_) {
    case Shape::kOs: return *message_ + " (os error " + std::to_string(os_code_) + ")";
    case Shape::kCustom: return *message_;
    case Shape::kSimple: break;
  }
  return std::string(io_error_kind_description(kind_));
}

std::string IoError::debug() const {
  std::string kind(io_error_kind_name(kind_));
  switch (shape_) {
    case Shape::kOs:
      return "Os { code: " + std::to_string(os_code_) + ", kind: " + kind +
             ", message: " + debug_quote(*message_) + " }";
    case Shape::kCustom:
      return "Custom { kind: " + kind + ", error: " + debug_quote(*message_) + " }";
    case Shape::kSimple: break;
  }
  return "Kind(" + kind + ")";
}

// The result is always the custom shape with the same kind and os_code 0. Example: a simple
// NotFound with path a/b becomes a custom error whose message is entity not found at path "a/b".
IoError IoError::with_path(std::string_view path) const {
  return IoError(kind_, display() + " at path " + debug_quote(path));
}

// Messages match when both pointers are equal, which covers two null simple messages, or when both
// are set and hold equal text. Two from_errno results for one code therefore compare equal.
bool operator==(const IoError& a, const IoError& b) {
  return a.shape_ == b.shape_ && a.kind_ == b.kind_ && a.os_code_ == b.os_code_ &&
         (a.message_ == b.message_ || (a.message_ && b.message_ && *a.message_ == *b.message_));
}

}  // namespace sorvik
