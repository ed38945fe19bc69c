/*
 * Builds the fixed display and debug texts of the engine's error types and maps an EngineError to
 * the service's error type. Each EngineError holds a kind and a variant payload, and the text of
 * each kind reads the payload alternative its constructor stored, through get_if accessors or
 * std::get. source_display names the inner error for a cause chain, is_damaged_data classifies
 * corruption, and to_base_error joins both into an orvel::base::Error.
 */
#include "search/src/error.h"

#include "base/error.h"
#include "search/common/debug_text.h"

namespace sorvik {

// With no path and the comment "bad checksum", the text is "Data corruption: bad checksum."; a
// path adds the quoted path in parentheses before the colon.
std::string DataCorruption::text() const {
  std::string out = "Data corruption";
  if (filepath) out += " (in file `" + debug_quote(*filepath) + "`)";
  out += ": " + comment + ".";
  return out;
}

namespace {
// Gives the enumerator name used in debug forms, e.g. "UnitMissing".
const char* date_kind_name(DateHistogramParseError::Kind k) {
  switch (k) {
    case DateHistogramParseError::Kind::UnitNotRecognized: return "UnitNotRecognized";
    case DateHistogramParseError::Kind::NumberMissing: return "NumberMissing";
    case DateHistogramParseError::Kind::UnitMissing: return "UnitMissing";
    case DateHistogramParseError::Kind::InvalidOffset: return "InvalidOffset";
    // OutOfBounds leaves the switch and takes the return below it, which also serves any value
    // outside the listed kinds; the other switches of this file follow the same pattern.
    case DateHistogramParseError::Kind::OutOfBounds: break;
  }
  return "OutOfBounds";
}
}  // namespace

std::string DateHistogramParseError::display() const {
  const std::string q = debug_quote(text);
  switch (kind) {
    case Kind::UnitNotRecognized: return "Unit not recognized in passed String " + q;
    case Kind::NumberMissing: return "Number not found in passed String " + q;
    case Kind::UnitMissing: return "Unit not found in passed String " + q;
    case Kind::InvalidOffset: return "passed offset is invalid " + q;
    case Kind::OutOfBounds: break;
  }
  return "passed value is out of bounds: " + q;
}

std::string DateHistogramParseError::debug() const {
  return std::string(date_kind_name(kind)) + "(" + debug_quote(text) + ")";
}

// The text payload is quoted for the two text kinds; limit and current are read only for the two
// limit kinds.
std::string AggregationError::display() const {
  switch (kind) {
    case Kind::InternalError: return "InternalError: " + debug_quote(text);
    case Kind::InvalidRequest: return "InvalidRequest: " + debug_quote(text);
    // The display of a date-histogram failure embeds that error's debug form, such as
    // NumberMissing(<quoted text>), not its display text.
    case Kind::DateHistogramParseError: return "Date histogram parse error: " + date_error.debug();
    // MemoryExceeded renders limit and current as byte counts, while the bucket limit below prints
    // them as plain decimal numbers.
    case Kind::MemoryExceeded:
      return "Aborting aggregation because memory limit was exceeded. Limit: " + byte_count_text(limit) +
             ", Current: " + byte_count_text(current);
    case Kind::BucketLimitExceeded: break;
  }
  return "Aborting aggregation because bucket limit was exceeded. Limit: " + std::to_string(limit) +
         ", Current: " + std::to_string(current);
}

std::string AggregationError::debug() const {
  switch (kind) {
    case Kind::InternalError: return "InternalError(" + debug_quote(text) + ")";
    case Kind::InvalidRequest: return "InvalidRequest(" + debug_quote(text) + ")";
    case Kind::DateHistogramParseError: return "DateHistogramParseError(" + date_error.debug() + ")";
    case Kind::MemoryExceeded:
      return "MemoryExceeded { limit: " + byte_count_text(limit) + ", current: " + byte_count_text(current) + " }";
    case Kind::BucketLimitExceeded: break;
  }
  return "BucketLimitExceeded { limit: " + std::to_string(limit) + ", current: " + std::to_string(current) + " }";
}

// The lock error lives inside a private payload struct, so these accessors return pointers into
// that struct, or nullptr for any other payload.
const LockError* EngineError::lock_error() const {
  const auto* p = std::get_if<LockFailurePayload>(&payload_);
  return p ? &p->error : nullptr;
}

const std::optional<std::string>* EngineError::lock_context() const {
  const auto* p = std::get_if<LockFailurePayload>(&payload_);
  return p ? &p->context : nullptr;
}

namespace {
std::string optional_debug(const std::optional<std::string>& s) {
  // An empty optional gives "None"; a value gives "Some(" followed by its quoted text and ")".
  return s ? "Some(" + debug_quote(*s) + ")" : "None";
}

const char* kind_name(EngineError::Kind k) {
  using K = EngineError::Kind;
  switch (k) {
    case K::AggregationError: return "AggregationError";
    case K::OpenDirectoryError: return "OpenDirectoryError";
    case K::OpenReadError: return "OpenReadError";
    case K::OpenWriteError: return "OpenWriteError";
    case K::IndexAlreadyExists: return "IndexAlreadyExists";
    case K::LockFailure: return "LockFailure";
    case K::IoError: return "IoError";
    case K::DataCorruption: return "DataCorruption";
    case K::Poisoned: return "Poisoned";
    case K::FieldNotFound: return "FieldNotFound";
    case K::InvalidArgument: return "InvalidArgument";
    case K::ErrorInThread: return "ErrorInThread";
    case K::IndexBuilderMissingArgument: return "IndexBuilderMissingArgument";
    case K::SchemaError: return "SchemaError";
    case K::SystemError: return "SystemError";
    case K::IncompatibleIndex: return "IncompatibleIndex";
    case K::InternalError: return "InternalError";
    case K::DeserializeError: break;
  }
  return "DeserializeError";
}
}  // namespace

std::string EngineError::display() const {
  // t is null unless the payload holds a string; only the text-carrying kinds dereference it.
  const std::string* t = text_payload();
  switch (kind_) {
    case Kind::AggregationError: return std::get<sorvik::AggregationError>(payload_).display();
    case Kind::OpenDirectoryError: return "Failed to open the directory: '" + open_directory_error()->debug() + "'";
    case Kind::OpenReadError: return "Failed to open file for read: '" + open_read_error()->debug() + "'";
    case Kind::OpenWriteError: return "Failed to open file for write: '" + open_write_error()->debug() + "'";
    case Kind::IndexAlreadyExists: return "Index already exists";
    case Kind::LockFailure:
      // With no context this reads "Failed to acquire Lockfile: <lock debug>. None".
      return "Failed to acquire Lockfile: " + lock_error()->debug() + ". " + optional_debug(*lock_context());
    case Kind::IoError: return "An IO error occurred: '" + io_error()->display() + "'";
    case Kind::DataCorruption: return "Data corrupted: '" + data_corruption()->text() + "'";
    case Kind::Poisoned: return "A thread holding the locked panicked and poisoned the lock";
    case Kind::FieldNotFound: return "The field does not exist: '" + *t + "'";
    case Kind::InvalidArgument: return "An invalid argument was passed: '" + *t + "'";
    case Kind::ErrorInThread: return "An error occurred in a thread: '" + *t + "'";
    case Kind::IndexBuilderMissingArgument:
      return "Missing required index builder argument when open/create index: '" + *t + "'";
    case Kind::SchemaError: return "Schema error: '" + *t + "'";
    case Kind::SystemError: return "System error.'" + *t + "'";
    case Kind::IncompatibleIndex: return std::get<FormatIncompatibility>(payload_).display();
    case Kind::InternalError: return "Internal error: '" + *t + "'";
    case Kind::DeserializeError: break;
  }
  return "Deserialize error: " + std::get<sorvik::DeserializeError>(payload_).text;
}

std::string EngineError::debug() const {
  // The debug form is the kind name, then the payload's debug text in parentheses; an IoError, for
  // example, prints as IoError(<io debug>).
  std::string name = kind_name(kind_);
  std::string inner;
  switch (kind_) {
    case Kind::IndexAlreadyExists:
    // Kinds without a payload print their bare name, with no parentheses.
    case Kind::Poisoned: return name;
    case Kind::AggregationError: inner = std::get<sorvik::AggregationError>(payload_).debug(); break;
    case Kind::OpenDirectoryError: inner = open_directory_error()->debug(); break;
    case Kind::OpenReadError: inner = open_read_error()->debug(); break;
    case Kind::OpenWriteError: inner = open_write_error()->debug(); break;
    case Kind::LockFailure: inner = lock_error()->debug() + ", " + optional_debug(*lock_context()); break;
    case Kind::IoError: inner = io_error()->debug(); break;
    case Kind::DataCorruption: inner = data_corruption()->text(); break;
    // The format incompatibility has a single text, used for both forms.
    case Kind::IncompatibleIndex: inner = std::get<FormatIncompatibility>(payload_).display(); break;
    case Kind::DeserializeError: {
      const auto& e = std::get<sorvik::DeserializeError>(payload_);
      // The debug form falls back to the display text when none was given separately.
      inner = e.debug_text.empty() ? e.text : e.debug_text;
      break;
    }
    // The remaining kinds are the text-carrying ones, whose text is quoted, e.g.
    // SchemaError(<quoted text>).
    default: inner = debug_quote(*text_payload()); break;
  }
  return name + "(" + inner + ")";
}

// Only directory-open, file-open and date-histogram aggregation errors have a source; every other
// kind answers nullopt.
std::optional<std::string> EngineError::source_display() const {
  switch (kind_) {
    case Kind::OpenDirectoryError: return open_directory_error()->display();
    case Kind::OpenReadError: return open_read_error()->display();
    case Kind::OpenWriteError: return open_write_error()->display();
    case Kind::AggregationError: {
      const auto& agg = std::get<sorvik::AggregationError>(payload_);
      if (agg.kind == sorvik::AggregationError::Kind::DateHistogramParseError) return agg.date_error.display();
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

EngineError fast_field_not_available(std::string_view field_name) {
  return EngineError::schema_error("Fast field not available: '" + debug_quote(field_name) + "'");
}

namespace {
// Kinds a decoder answers when the bytes it reads cannot be a file it wrote.
bool damaged_bytes(const IoError& error) {
  // Only these two I/O kinds mark the bytes as damaged.
  return error.kind() == IoErrorKind::InvalidData || error.kind() == IoErrorKind::UnexpectedEof;
}
}  // namespace

bool EngineError::is_damaged_data() const {
  switch (kind_) {
    // Corruption found by a reader and undecodable documents are always damaged data, whatever
    // their text.
    case Kind::DataCorruption:
    case Kind::DeserializeError: return true;
    case Kind::IoError: return damaged_bytes(*io_error());
    case Kind::OpenReadError: {
      const sorvik::OpenReadError& open = *open_read_error();
      // A failed open counts only when it wrapped an I/O error of one of those two kinds.
      return open.kind == sorvik::OpenReadError::Kind::IoError && damaged_bytes(open.io_error);
    }
    default: return false;
  }
}

orvel::base::Error EngineError::to_base_error() const {
  const orvel::base::ErrorKind kinds =
      is_damaged_data() ? orvel::base::ErrorKind::kCorruption : orvel::base::ErrorKind::kNone;
  // With a source, the source's text becomes the base error and this error's display is added as
  // context above it; the corruption kind is set either way.
  if (auto src = source_display()) return orvel::base::Error(std::move(*src), kinds).context(display());
  return orvel::base::Error(display(), kinds);
}

}  // namespace sorvik
