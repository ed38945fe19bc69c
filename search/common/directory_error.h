// The file-access errors of the directory layer. They sit with the shared
// kit because the engine's error carries them and every layer, the
// directory included, answers that error.
//
// Each has a display text and a debug form; the engine error shows the
// debug forms inside its own messages, so both are part of the interface.
// Paths are byte strings: "{}" texts show them with invalid UTF-8 replaced
// by U+FFFD, debug forms show them quoted.
#pragma once

#include <cstdint>
#include <string>

#include "search/common/io_error.h"
#include "search/common/version.h"

namespace sorvik {

struct OpenReadError {
  enum class Kind : std::uint8_t { FileDoesNotExist, IoError, IncompatibleIndex };
  Kind kind;
  std::string path;
  IoError io_error = IoError::from_kind(IoErrorKind::Other);  // IoError only
  FormatIncompatibility incompatibility{};                   // IncompatibleIndex only

  static OpenReadError file_does_not_exist(std::string path);
  static OpenReadError io(IoError error, std::string path);
  static OpenReadError incompatible(FormatIncompatibility inc);
  std::string display() const;
  std::string debug() const;
};

struct OpenWriteError {
  enum class Kind : std::uint8_t { FileAlreadyExists, IoError };
  Kind kind;
  std::string path;
  IoError io_error = IoError::from_kind(IoErrorKind::Other);

  static OpenWriteError file_already_exists(std::string path);
  static OpenWriteError io(IoError error, std::string path);
  std::string display() const;
  std::string debug() const;
};

struct OpenDirectoryError {
  enum class Kind : std::uint8_t { DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError };
  Kind kind;
  std::string path;
  IoError io_error = IoError::from_kind(IoErrorKind::Other);

  std::string display() const;
  std::string debug() const;
};

struct DeleteFileError {
  enum class Kind : std::uint8_t { FileDoesNotExist, IoError };
  Kind kind;
  std::string path;
  IoError io_error = IoError::from_kind(IoErrorKind::Other);
};

struct LockError {
  enum class Kind : std::uint8_t { LockBusy, IoError };
  Kind kind;
  IoError io_error = IoError::from_kind(IoErrorKind::Other);
  // "LockBusy" or "IoError(<io debug>)"
  std::string debug() const;
};

}  // namespace sorvik
