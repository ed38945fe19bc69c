// The engine's error value.
//
// Every fallible engine operation answers an EngineError. Its display text
// reaches people (logs, RPC status messages), its debug form goes into
// logs; both are fixed texts. Kinds are listed in their fixed order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "search/common/directory_error.h"
#include "search/common/io_error.h"
#include "search/common/version.h"

namespace orvel::base {
class Error;
}

namespace sorvik {

// A damaged file: "Data corruption (in file `"p"`): <comment>."
struct DataCorruption {
  std::optional<std::string> filepath;
  std::string comment;

  static DataCorruption comment_only(std::string comment) { return {std::nullopt, std::move(comment)}; }
  static DataCorruption in_file(std::string path, std::string comment) {
    return {std::move(path), std::move(comment)};
  }
  std::string text() const;  // display and debug form alike
};

struct DateHistogramParseError {
  enum class Kind : std::uint8_t { UnitNotRecognized, NumberMissing, UnitMissing, InvalidOffset, OutOfBounds };
  Kind kind;
  std::string text;
  std::string display() const;
  std::string debug() const;
};

struct AggregationError {
  enum class Kind : std::uint8_t {
    InternalError,
    InvalidRequest,
    DateHistogramParseError,
    MemoryExceeded,
    BucketLimitExceeded,
  };
  Kind kind;
  std::string text;                                  // InternalError, InvalidRequest
  sorvik::DateHistogramParseError date_error{};      // DateHistogramParseError
  std::uint64_t limit = 0;                           // MemoryExceeded, BucketLimitExceeded
  std::uint64_t current = 0;
  std::string display() const;
  std::string debug() const;
};

// The document deserialisation error: its display text, and its debugging
// form when it differs (empty: the text).
struct DeserializeError {
  DeserializeError(std::string display_text, std::string debug_form = {})
      : text(std::move(display_text)), debug_text(std::move(debug_form)) {}
  std::string text;
  std::string debug_text;
};

class EngineError {
 public:
  enum class Kind : std::uint8_t {
    AggregationError,
    OpenDirectoryError,
    OpenReadError,
    OpenWriteError,
    IndexAlreadyExists,
    LockFailure,
    IoError,
    DataCorruption,
    Poisoned,
    FieldNotFound,
    InvalidArgument,
    ErrorInThread,
    IndexBuilderMissingArgument,
    SchemaError,
    SystemError,
    IncompatibleIndex,
    InternalError,
    DeserializeError,
  };

  EngineError(sorvik::AggregationError e) : kind_(Kind::AggregationError), payload_(std::move(e)) {}
  EngineError(sorvik::OpenDirectoryError e) : kind_(Kind::OpenDirectoryError), payload_(std::move(e)) {}
  EngineError(sorvik::OpenReadError e) : kind_(Kind::OpenReadError), payload_(std::move(e)) {}
  EngineError(sorvik::OpenWriteError e) : kind_(Kind::OpenWriteError), payload_(std::move(e)) {}
  EngineError(sorvik::IoError e) : kind_(Kind::IoError), payload_(std::move(e)) {}
  EngineError(sorvik::DataCorruption e) : kind_(Kind::DataCorruption), payload_(std::move(e)) {}
  EngineError(sorvik::FormatIncompatibility e) : kind_(Kind::IncompatibleIndex), payload_(e) {}
  EngineError(sorvik::DeserializeError e) : kind_(Kind::DeserializeError), payload_(std::move(e)) {}

  static EngineError index_already_exists() { return EngineError(Kind::IndexAlreadyExists, std::monostate{}); }
  static EngineError poisoned() { return EngineError(Kind::Poisoned, std::monostate{}); }
  static EngineError lock_failure(LockError error, std::optional<std::string> context = std::nullopt) {
    return EngineError(Kind::LockFailure, LockFailurePayload{std::move(error), std::move(context)});
  }
  static EngineError field_not_found(std::string name) { return text(Kind::FieldNotFound, std::move(name)); }
  static EngineError invalid_argument(std::string t) { return text(Kind::InvalidArgument, std::move(t)); }
  static EngineError error_in_thread(std::string t) { return text(Kind::ErrorInThread, std::move(t)); }
  static EngineError index_builder_missing_argument(std::string name) {
    return text(Kind::IndexBuilderMissingArgument, std::move(name));
  }
  static EngineError schema_error(std::string t) { return text(Kind::SchemaError, std::move(t)); }
  static EngineError system_error(std::string t) { return text(Kind::SystemError, std::move(t)); }
  static EngineError internal_error(std::string t) { return text(Kind::InternalError, std::move(t)); }

  Kind kind() const { return kind_; }

  // Payload accessors: nullptr unless the error is of that kind.
  const sorvik::IoError* io_error() const { return std::get_if<sorvik::IoError>(&payload_); }
  const sorvik::OpenReadError* open_read_error() const { return std::get_if<sorvik::OpenReadError>(&payload_); }
  const sorvik::OpenWriteError* open_write_error() const { return std::get_if<sorvik::OpenWriteError>(&payload_); }
  const sorvik::OpenDirectoryError* open_directory_error() const {
    return std::get_if<sorvik::OpenDirectoryError>(&payload_);
  }
  const sorvik::DataCorruption* data_corruption() const { return std::get_if<sorvik::DataCorruption>(&payload_); }
  const LockError* lock_error() const;
  const std::optional<std::string>* lock_context() const;
  // The text of the text-carrying kinds (FieldNotFound, InvalidArgument, ...).
  const std::string* text_payload() const { return std::get_if<std::string>(&payload_); }

  std::string display() const;
  std::string debug() const;
  // The display text of the inner error that a cause chain walks to next,
  // or nothing: the directory errors expose their payload, an aggregation
  // error its date-histogram error.
  std::optional<std::string> source_display() const;
  // Whether the error says that bytes of the index are not what was
  // written: a corruption found by a reader, a block or document that does
  // not decode, a file that ends early. A failure of the system (a
  // permission, a full disk, a missing file) is not.
  bool is_damaged_data() const;
  // The error as a context chain of the service's error type: this error's
  // display text, then its source's when it has one. Damaged data carries
  // the corruption kind, so that callers tell it apart without its text.
  orvel::base::Error to_base_error() const;

 private:
  struct LockFailurePayload {
    LockError error;
    std::optional<std::string> context;
  };
  using Payload = std::variant<std::monostate, sorvik::AggregationError, sorvik::OpenDirectoryError,
                               sorvik::OpenReadError, sorvik::OpenWriteError, LockFailurePayload,
                               sorvik::IoError, sorvik::DataCorruption, std::string,
                               sorvik::FormatIncompatibility, sorvik::DeserializeError>;
  EngineError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  static EngineError text(Kind kind, std::string t) { return EngineError(kind, std::move(t)); }

  Kind kind_;
  Payload payload_;
};

// How an I/O failure of a file or a codec reaches engine callers.
inline EngineError wrap_io_error(IoError error) { return EngineError(std::move(error)); }

// "Fast field not available: '\"<name>\"'", reported as a schema error.
EngineError fast_field_not_available(std::string_view field_name);

// Texts of a failure to build a pool of worker threads (carried by
// SystemError); any other cause carries the system error's own text.
inline constexpr std::string_view kThreadPoolAlreadyInitialized =
    "The global thread pool has already been initialized.";
inline constexpr std::string_view kThreadAlreadyInPool =
    "The current thread is already part of another thread pool.";

// What a reader of an engine enumeration expected when a value maps to none.
inline constexpr std::string_view kVariantIdentifier = "variant identifier";

template <typename T>
using EngineResult = std::expected<T, EngineError>;

}  // namespace sorvik
