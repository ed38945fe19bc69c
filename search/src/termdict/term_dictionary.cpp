/*
 * Writes and opens the term dictionary section of one field. TermDictionaryBuilder streams the
 * transducer image straight into the section writer as keys arrive, using each key's ordinal as
 * its output, and buffers the records in a TermInfoStoreWriter. finish appends the store and the
 * trailer, and write_term_dictionary_kind must then add the kind word. TermDictionary::open
 * removes the kind word from the end, open_fst removes the trailer and splits the rest into
 * transducer and store. lookup goes from term to ordinal through the transducer, then from ordinal
 * to record through the store.
 */
#include "search/src/termdict/term_dictionary.h"

#include <string>
#include <vector>

#include "search/common/coding.h"

namespace sorvik {

namespace {

constexpr std::size_t kTrailerLen = 12;  // store_len:u64 fst_version:u32

IoError damaged(const std::string& what) {
  return IoError(IoErrorKind::InvalidData, "Corrupted term dictionary: " + what);
}

// Every failure of building, a writer failure included, reaches the field
// serializer as an Other error with the transducer error's text.
IoError build_error(const FstError& error) { return IoError(IoErrorKind::Other, error.display()); }

}  // namespace

// An I/O failure below the transducer keeps its own kind and text. Any other transducer failure
// means the bytes could not be decoded, so it becomes InvalidData.
IoError fst_error_as_io_error(const FstError& error) {
  if (error.io_error()) return *error.io_error();
  return IoError(IoErrorKind::InvalidData, "Fst data is corrupted: " + error.debug());
}

std::expected<TermDictionaryBuilder, IoError> TermDictionaryBuilder::create(WriteHandle& section) {
  // The transducer writes its image through this sink directly into the section as it builds, so
  // the section holds the image first and finish only appends what follows it.
  auto fst = FstBuilder::create([&section](std::span<const std::uint8_t> bytes) { return section.write(bytes); });
  if (!fst) return std::unexpected(build_error(fst.error()));
  return TermDictionaryBuilder(section, std::move(*fst));
}

std::expected<void, IoError> TermDictionaryBuilder::insert_key(std::span<const std::uint8_t> key) {
  // Each key gets the next ordinal as its output, so ordinals follow insertion order. The counter
  // moves only after a successful insert.
  if (auto r = fst_.insert(key, next_ordinal_); !r) return std::unexpected(build_error(r.error()));
  ++next_ordinal_;
  return {};
}

std::expected<void, IoError> TermDictionaryBuilder::finish() && {
  if (auto r = std::move(fst_).finish(); !r) return std::unexpected(build_error(r.error()));
  std::vector<std::uint8_t> tail;
  // The store is serialized into a local buffer so its length is known before the trailer is
  // built. store_len is taken before the trailer bytes are appended, so it counts the store alone.
  if (auto r = store_.serialize(tail); !r) return r;
  const std::uint64_t store_len = tail.size();
  append_u64_le(tail, store_len);
  append_u32_le(tail, kTermDictionaryFstVersion);
  // The store and the trailer reach the section in one write. The kind word is not written here.
  return section_->write(tail);
}

std::expected<void, IoError> write_term_dictionary_kind(WriteHandle& section) {
  std::vector<std::uint8_t> kind;
  append_u32_le(kind, kTermDictionaryKindFst);
  return section.write(kind);
}

std::expected<TermDictionary, IoError> TermDictionary::open(const FileSlice& section) {
  if (section.len() < 4) return std::unexpected(damaged("shorter than its kind word"));
  // The kind word is the last four bytes, and body is everything before it, which is handed on to
  // open_fst.
  auto [body, kind_bytes] = section.split_from_end(4);
  auto kind_read = kind_bytes.read_bytes();
  if (!kind_read) return std::unexpected(kind_read.error());
  const std::uint32_t kind = read_u32_le(kind_read->data());
  // An SSTable kind is a real dictionary that this build cannot read, so it is reported as Other
  // rather than as damage.
  if (kind == kTermDictionaryKindSSTable) {
    return std::unexpected(
        IoError(IoErrorKind::Other, "Unsupported dictionary type, compiled sorvik with Fst, but got SSTable"));
  }
  if (kind != kTermDictionaryKindFst) {
    // No build writes any other kind: the word is damaged.
    return std::unexpected(
        IoError(IoErrorKind::InvalidData, "Unsupported dictionary type, found " + std::to_string(kind)));
  }
  auto bytes = body.read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  return open_fst(std::move(*bytes));
}

std::expected<TermDictionary, IoError> TermDictionary::open_fst(OwnedBytes bytes) {
  if (bytes.len() < kTrailerLen) return std::unexpected(damaged("shorter than its trailer"));
  // Example: a 100-byte body puts the trailer at 88. With store_len 16 the store spans 72..88 and
  // the transducer image spans 0..72.
  const std::size_t trailer_at = bytes.len() - kTrailerLen;
  const std::uint64_t store_len = read_u64_le(bytes.data() + trailer_at);
  const std::uint32_t version = read_u32_le(bytes.data() + trailer_at + 8);
  if (version != kTermDictionaryFstVersion) {
    // Only version 1 was ever written: another one is damage.
    return std::unexpected(IoError(IoErrorKind::InvalidData, "Unsupported fst version, expected 1, found " +
                                                                 std::to_string(version)));
  }
  // This is checked before the subtraction below, which would otherwise wrap around.
  if (store_len > trailer_at) return std::unexpected(damaged("store longer than the section"));
  const std::size_t store_at = trailer_at - store_len;
  auto fst = Fst::open(bytes.slice(0, store_at));
  if (!fst) return std::unexpected(fst_error_as_io_error(fst.error()));
  auto store = TermInfoStore::open(bytes.slice(store_at, trailer_at));
  if (!store) return std::unexpected(store.error());
  return TermDictionary(std::move(*fst), std::move(*store));
}

const TermDictionary& TermDictionary::empty() {
  // Built once, on first use. The image is a keyless transducer, an empty store and the trailer.
  static const TermDictionary dictionary = [] {
    std::vector<std::uint8_t> image;
    auto builder = FstBuilder::create(fst_memory_sink(image));
    // Building in memory without keys cannot fail.
    (void)std::move(*builder).finish();
    TermInfoStoreWriter store;
    (void)store.serialize(image);
    // An empty TermInfoStoreWriter serializes to only meta_len and term_count, two u64 words, so
    // its store is 16 bytes.
    append_u64_le(image, 16);
    append_u32_le(image, kTermDictionaryFstVersion);
    return std::move(*open_fst(OwnedBytes(std::move(image))));
  }();
  return dictionary;
}

std::expected<std::optional<std::uint64_t>, IoError> TermDictionary::ordinal_of(
    std::span<const std::uint8_t> term) const {
  auto found = fst_lookup_output(fst_, term);
  if (!found) return std::unexpected(fst_error_as_io_error(found.error()));
  return *found;
}

std::expected<std::optional<TermInfo>, IoError> TermDictionary::lookup(std::span<const std::uint8_t> term) const {
  auto ordinal = ordinal_of(term);
  if (!ordinal) return std::unexpected(ordinal.error());
  // A term missing from the transducer is a successful empty answer, not an error.
  if (!*ordinal) return std::nullopt;
  auto info = store_.get(**ordinal);
  if (!info) {
    // The transducer named an ordinal the store does not hold: the two
    // halves of the section disagree.
    if (info.error().kind() == IoErrorKind::InvalidInput) return std::unexpected(damaged(info.error().display()));
    return std::unexpected(info.error());
  }
  return *info;
}

}  // namespace sorvik
