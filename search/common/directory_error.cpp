/*
 * Builds the display and debug texts of the directory layer's file-access errors, and the named
 * constructors for read and write errors. The factories set the kind and only the fields that kind
 * uses; io_error keeps its default Other error and incompatibility stays value-initialized
 * otherwise. Each text method picks its form by kind. Display texts show paths through
 * display_path inside single quotes, or through debug_quote for some kinds, and show the carried
 * IoError in its debug form; debug texts always quote paths with debug_quote.
 */
#include "search/common/directory_error.h"

#include "search/common/debug_text.h"

namespace sorvik {

// Aggregate initialization fills kind and path only, so io_error keeps its default simple Other
// error.
OpenReadError OpenReadError::file_does_not_exist(std::string path) {
  return {Kind::FileDoesNotExist, std::move(path)};
}
OpenReadError OpenReadError::io(IoError error, std::string path) {
  return {Kind::IoError, std::move(path), std::move(error)};
}
// The path stays empty. incompatibility is assigned afterwards because io_error is declared before
// it and would otherwise have to be spelled out in the initializer.
OpenReadError OpenReadError::incompatible(FormatIncompatibility inc) {
  OpenReadError e{Kind::IncompatibleIndex, {}};
  e.incompatibility = inc;
  return e;
}

// IncompatibleIndex leaves the switch and reaches the shared return below, as does any kind value
// outside the enumerators.
std::string OpenReadError::display() const {
  switch (kind) {
    // Unlike the other display texts, this one shows the path through debug_quote, so it appears
    // in double quotes with escapes.
    case Kind::FileDoesNotExist: return "Files does not exist: " + debug_quote(path);
    case Kind::IoError:
      // The IoError appears in its debug form, for example 'Kind(NotFound)'.
      return "IoError: '" + io_error.debug() +
             "' happened while opening the following file for Read: " + display_path(path) + ".";
    case Kind::IncompatibleIndex: break;
  }
  return "Index version unsupported: " + incompatibility.display();
}

std::string OpenReadError::debug() const {
  switch (kind) {
    case Kind::FileDoesNotExist: return "FileDoesNotExist(" + debug_quote(path) + ")";
    case Kind::IoError:
      return "IoError { io_error: " + io_error.debug() + ", filepath: " + debug_quote(path) + " }";
    case Kind::IncompatibleIndex: break;
  }
  return "IncompatibleIndex(" + incompatibility.display() + ")";
}

OpenWriteError OpenWriteError::file_already_exists(std::string path) {
  return {Kind::FileAlreadyExists, std::move(path)};
}
OpenWriteError OpenWriteError::io(IoError error, std::string path) {
  return {Kind::IoError, std::move(path), std::move(error)};
}

std::string OpenWriteError::display() const {
  // Only two kinds exist, so every kind other than FileAlreadyExists takes the IoError text.
  if (kind == Kind::FileAlreadyExists) return "File already exists: '" + display_path(path) + "'";
  return "IoError '" + io_error.debug() + "' while opening file for write: '" + display_path(path) + "'.";
}

std::string OpenWriteError::debug() const {
  if (kind == Kind::FileAlreadyExists) return "FileAlreadyExists(" + debug_quote(path) + ")";
  return "IoError { io_error: " + io_error.debug() + ", filepath: " + debug_quote(path) + " }";
}

std::string OpenDirectoryError::display() const {
  switch (kind) {
    case Kind::DoesNotExist: return "Directory does not exist: '" + display_path(path) + "'.";
    case Kind::NotADirectory: return "Path exists but is not a directory: '" + display_path(path) + "'.";
    case Kind::FailedToCreateTempDir:
      // This kind shows the IoError's display text rather than its debug form, and no path.
      return "Failed to create a temporary directory: '" + io_error.display() + "'.";
    case Kind::IoError: break;
  }
  // This path is shown with debug_quote inside the single quotes.
  return "IoError '" + io_error.debug() + "' while create directory in: '" + debug_quote(path) + "'.";
}

std::string OpenDirectoryError::debug() const {
  switch (kind) {
    case Kind::DoesNotExist: return "DoesNotExist(" + debug_quote(path) + ")";
    case Kind::NotADirectory: return "NotADirectory(" + debug_quote(path) + ")";
    case Kind::FailedToCreateTempDir: return "FailedToCreateTempDir(" + io_error.debug() + ")";
    case Kind::IoError: break;
  }
  return "IoError { io_error: " + io_error.debug() + ", directory_path: " + debug_quote(path) + " }";
}

// A busy lock carries no path or IoError text.
std::string LockError::debug() const {
  if (kind == Kind::LockBusy) return "LockBusy";
  return "IoError(" + io_error.debug() + ")";
}

}  // namespace sorvik
