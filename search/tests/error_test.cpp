/*
 * Pins the exact display and debug texts of every engine error built here, and of the IO, open,
 * directory and lock errors they wrap. It also checks which errors expose a source when converted
 * to the base error chain, and which count as damaged data so the service error keeps its
 * corruption flag. The last test pins short texts for segment ids, value type names and two schema
 * and system messages. Each table row pairs one constructed error with both expected strings, so a
 * changed format string shows up as one failing row.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.h"
#include "search/src/error.h"

namespace sorvik {
namespace {

// Any wrapper kind added to EngineError needs one row here, carrying both its user text and its
// debug text.
TEST(EngineError, display_and_debug_texts) {
  struct Case {
    EngineError error;
    std::string display;
    std::string debug;
  };
  // The library side comes from version_constant(), whose format appears as 7 in the expected
  // text. The index side is format 3, and its release 0.14 is what the text suggests as
  // compatible.
  const FormatIncompatibility inc{version_constant(), Version{0, 14, 0, 3}};
  const std::string inc_text =
      "Library version: 7, index version: 3. Change sorvik to a version compatible with index format 3 "
      "(e.g. 0.14.x) and rebuild your project.";
  // Several rows pin quirks. A corruption message always gains a period, so comment_only("bad
  // footer") ends in "bad footer." while in_file with "bad footer." ends in "bad footer..". A lock
  // failure prints None without a message and Some("held") with one. Aggregation sizes use decimal
  // units, so 1000000 bytes prints 1.00 MB and 1500 prints 1.50 KB, while bucket limits print as
  // plain counts.
  const Case cases[] = {
      {EngineError::index_already_exists(), "Index already exists", "IndexAlreadyExists"},
      {EngineError::poisoned(), "A thread holding the locked panicked and poisoned the lock", "Poisoned"},
      {EngineError::system_error("x"), "System error.'x'", "SystemError(\"x\")"},
      {EngineError::field_not_found("title"), "The field does not exist: 'title'", "FieldNotFound(\"title\")"},
      {EngineError::invalid_argument("bad"), "An invalid argument was passed: 'bad'", "InvalidArgument(\"bad\")"},
      {EngineError::error_in_thread("t"), "An error occurred in a thread: 't'", "ErrorInThread(\"t\")"},
      {EngineError::index_builder_missing_argument("schema"),
       "Missing required index builder argument when open/create index: 'schema'",
       "IndexBuilderMissingArgument(\"schema\")"},
      {EngineError::schema_error("s"), "Schema error: 's'", "SchemaError(\"s\")"},
      {EngineError::internal_error("i"), "Internal error: 'i'", "InternalError(\"i\")"},
      {EngineError(DataCorruption::comment_only("bad footer")), "Data corrupted: 'Data corruption: bad footer.'",
       "DataCorruption(Data corruption: bad footer.)"},
      {EngineError(DataCorruption::in_file("abc.idx", "bad footer.")),
       "Data corrupted: 'Data corruption (in file `\"abc.idx\"`): bad footer..'",
       "DataCorruption(Data corruption (in file `\"abc.idx\"`): bad footer..)"},
      {EngineError::lock_failure(LockError{LockError::Kind::LockBusy}),
       "Failed to acquire Lockfile: LockBusy. None", "LockFailure(LockBusy, None)"},
      {EngineError::lock_failure(LockError{LockError::Kind::LockBusy}, "held"),
       "Failed to acquire Lockfile: LockBusy. Some(\"held\")", "LockFailure(LockBusy, Some(\"held\"))"},
      {EngineError(IoError(IoErrorKind::InvalidData, "boom")), "An IO error occurred: 'boom'",
       "IoError(Custom { kind: InvalidData, error: \"boom\" })"},
      {EngineError(inc), inc_text, "IncompatibleIndex(" + inc_text + ")"},
      {EngineError(OpenReadError::file_does_not_exist("meta.json")),
       "Failed to open file for read: 'FileDoesNotExist(\"meta.json\")'",
       "OpenReadError(FileDoesNotExist(\"meta.json\"))"},
      {EngineError(OpenWriteError::file_already_exists("a.idx")),
       "Failed to open file for write: 'FileAlreadyExists(\"a.idx\")'",
       "OpenWriteError(FileAlreadyExists(\"a.idx\"))"},
      {EngineError(OpenDirectoryError{OpenDirectoryError::Kind::DoesNotExist, "/nope"}),
       "Failed to open the directory: 'DoesNotExist(\"/nope\")'", "OpenDirectoryError(DoesNotExist(\"/nope\"))"},
      {EngineError(DeserializeError{"broken"}), "Deserialize error: broken", "DeserializeError(broken)"},
      {EngineError(AggregationError{AggregationError::Kind::InternalError, "x"}), "InternalError: \"x\"",
       "AggregationError(InternalError(\"x\"))"},
      {EngineError(AggregationError{AggregationError::Kind::MemoryExceeded, {}, {}, 1000000, 1500}),
       "Aborting aggregation because memory limit was exceeded. Limit: 1.00 MB, Current: 1.50 KB",
       "AggregationError(MemoryExceeded { limit: 1.00 MB, current: 1.50 KB })"},
      {EngineError(AggregationError{AggregationError::Kind::BucketLimitExceeded, {}, {}, 10, 11}),
       "Aborting aggregation because bucket limit was exceeded. Limit: 10, Current: 11",
       "AggregationError(BucketLimitExceeded { limit: 10, current: 11 })"},
      {EngineError(AggregationError{AggregationError::Kind::DateHistogramParseError, {},
                                    {DateHistogramParseError::Kind::UnitMissing, "3"}}),
       "Date histogram parse error: UnitMissing(\"3\")",
       "AggregationError(DateHistogramParseError(UnitMissing(\"3\")))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(EngineError, directory_error_texts) {
  // from_errno maps ENOENT onto the NotFound kind and keeps the OS code, which the debug form
  // shows as Os { ... }. The literals assume the platform reports code 2 with this message. An
  // error built from a kind alone debugs as Kind(...) instead.
  const IoError enoent = IoError::from_errno(ENOENT);
  EXPECT_EQ(enoent.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(enoent.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(enoent.debug(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(IoError::from_kind(IoErrorKind::WouldBlock).debug(), "Kind(WouldBlock)");

  EXPECT_EQ(OpenReadError::file_does_not_exist("x").display(), "Files does not exist: \"x\"");
  // A path byte that is not valid UTF-8 becomes the replacement character, so "a\xFF" shows as a
  // followed by the bytes EF BF BD.
  EXPECT_EQ(OpenReadError::io(enoent, "a\xFF").display(),
            "IoError: '" + enoent.debug() + "' happened while opening the following file for Read: a\xEF\xBF\xBD.");
  // Display and debug of one open-read IO error differ: display is a sentence embedding the IO
  // error's debug form, while debug is a record with io_error and filepath fields.
  EXPECT_EQ(OpenReadError::io(enoent, "f").debug(), "IoError { io_error: " + enoent.debug() + ", filepath: \"f\" }");
  EXPECT_EQ(OpenWriteError::file_already_exists("f").display(), "File already exists: 'f'");
  EXPECT_EQ(OpenWriteError::io(enoent, "f").display(),
            "IoError '" + enoent.debug() + "' while opening file for write: 'f'.");
  EXPECT_EQ((OpenDirectoryError{OpenDirectoryError::Kind::NotADirectory, "p"}).display(),
            "Path exists but is not a directory: 'p'.");
  EXPECT_EQ((OpenDirectoryError{OpenDirectoryError::Kind::IoError, "p", enoent}).debug(),
            "IoError { io_error: " + enoent.debug() + ", directory_path: \"p\" }");
  EXPECT_EQ((LockError{LockError::Kind::IoError, enoent}).debug(), "IoError(" + enoent.debug() + ")");
}

// Among the kinds tried here, only the open-read wrapper yields a source text. A bare IO error, a
// lock failure and a data corruption yield none.
TEST(EngineError, only_directory_errors_expose_a_source) {
  EngineError read(OpenReadError::file_does_not_exist("meta.json"));
  ASSERT_TRUE(read.source_display().has_value());
  EXPECT_EQ(*read.source_display(), "Files does not exist: \"meta.json\"");
  EXPECT_FALSE(EngineError(IoError(IoErrorKind::Other, "x")).source_display().has_value());
  EXPECT_FALSE(EngineError::lock_failure(LockError{LockError::Kind::LockBusy}).source_display().has_value());
  EXPECT_FALSE(EngineError(DataCorruption::comment_only("c")).source_display().has_value());

  // The conversion keeps the engine's own display as the top message and makes the source's
  // display the root cause of the chain.
  const orvel::base::Error chain = read.to_base_error();
  EXPECT_EQ(chain.message(), read.display());
  EXPECT_EQ(chain.root_cause(), "Files does not exist: \"meta.json\"");
}

// The service throws an index away (and refills it from its store) on
// damaged data only: a system failure must never cost the user an index.
TEST(EngineError, damaged_data_carries_the_corruption_kind_into_the_service_error) {
  struct Case {
    const char* name;
    EngineError error;
    bool damaged;
  };
  // A read error counts as damage only when its inner IO kind does. InvalidData inside an
  // open-read error is damage, while PermissionDenied in the same wrapper is not, and neither is a
  // missing file. Of bare IO errors, InvalidData and UnexpectedEof count, while PermissionDenied
  // and StorageFull do not.
  const Case cases[] = {
      {"corruption", EngineError(DataCorruption::in_file("a.idx", "bad block")), true},
      {"undecodable document", EngineError(DeserializeError("bad doc")), true},
      {"block that does not decode", EngineError(IoError(IoErrorKind::InvalidData, "LZ4 block")), true},
      {"file that ends early", EngineError(IoError(IoErrorKind::UnexpectedEof, "eof")), true},
      {"footer that does not read", EngineError(OpenReadError::io(IoError(IoErrorKind::InvalidData, "f"), "a.pos")),
       true},
      {"permission", EngineError(IoError(IoErrorKind::PermissionDenied, "p")), false},
      {"full disk", EngineError(IoError(IoErrorKind::StorageFull, "s")), false},
      {"missing file", EngineError(OpenReadError::file_does_not_exist("a.term")), false},
      {"unreadable file", EngineError(OpenReadError::io(IoError(IoErrorKind::PermissionDenied, "p"), "a.term")),
       false},
      {"lock", EngineError::lock_failure(LockError{LockError::Kind::LockBusy}), false},
      {"schema", EngineError::schema_error("s"), false},
      {"worker", EngineError::error_in_thread("t"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.is_damaged_data(), c.damaged);
    // Wrapping the converted error in a context layer must not hide the flag; the check reads it
    // from the outer error.
    const orvel::base::Error chain = c.error.to_base_error().context("搜索执行失败");
    EXPECT_EQ(chain.is_corruption(), c.damaged);
  }
}

}  // namespace
}  // namespace sorvik

#include "search/src/index/segment_id.h"
#include "search/src/schema/schema.h"

namespace sorvik {
namespace {

// Segment ids parse from hyphenated text given in upper case and print in lower case. debug shows
// only the first eight hex digits, and uuid_string drops the hyphens.
TEST(EngineValueTexts, short_forms_of_engine_values) {
  const SegmentId id = *SegmentId::parse("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  EXPECT_EQ(id.debug(), "Seg(\"0a1b2c3d\")");
  EXPECT_EQ(id.uuid_string(), "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  EXPECT_EQ(id.to_hyphenated(), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  // Index 14 of the hyphenated form is the UUID version digit, so a randomly generated id is a
  // version 4 UUID.
  EXPECT_EQ(SegmentId::generate_random().to_hyphenated()[14], '4');
  // The rejected forms are: one hex digit short, a non-hex 'g', enclosing brackets, and an
  // underscore where a hyphen belongs.
  for (const char* bad : {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f", "0a1b2c3d4e5f60718293a4b5c6d7e8fg",
                          "[0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9]", "0a1b2c3d_4e5f-6071-8293-a4b5c6d7e8f9"}) {
    EXPECT_FALSE(SegmentId::parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(value_type_name(ValueType::Json), "Json");
  EXPECT_EQ(value_type_name(value_type_of(FieldTypeKind::IpAddr)), "IpAddr");
  // The field name is quoted inside the message, and that message is quoted again inside the
  // schema error text, which gives the nested quotes.
  EXPECT_EQ(fast_field_not_available("created_at").display(),
            "Schema error: 'Fast field not available: '\"created_at\"''");
  EXPECT_EQ(EngineError::system_error(std::string(kThreadPoolAlreadyInitialized)).display(),
            "System error.'The global thread pool has already been initialized.'");
}

}  // namespace
}  // namespace sorvik
