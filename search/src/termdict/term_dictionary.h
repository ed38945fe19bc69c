// The term dictionary of one indexed field: term bytes -> ordinal (0, 1, 2,
// ... in byte order) -> the term's record.
//
//   section := fst_image store store_len:u64 fst_version:u32 kind:u32
//
// fst_image maps each term to its ordinal (search/fst/fst.h); store is the
// TermInfoStore (term_info_store.h) of store_len bytes; fst_version is 1 and
// kind is 1 (transducer). Kind 2 names a sorted-table dictionary, which this
// engine neither writes nor reads. All integers are little-endian.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "search/common/file_slice.h"
#include "search/common/io_error.h"
#include "search/fst/builder.h"
#include "search/fst/fst.h"
#include "search/src/directory/directory.h"
#include "search/src/termdict/term_info_store.h"

namespace sorvik {

inline constexpr std::uint32_t kTermDictionaryFstVersion = 1;
inline constexpr std::uint32_t kTermDictionaryKindFst = 1;
inline constexpr std::uint32_t kTermDictionaryKindSSTable = 2;

// Writes one field's dictionary into its section. requires: keys inserted
// in increasing byte order, and after each key its record pushed (the
// field serializer pushes it when it closes the term).
class TermDictionaryBuilder {
 public:
  // Borrows the section writer, which must outlive the builder.
  static std::expected<TermDictionaryBuilder, IoError> create(WriteHandle& section);

  // A repeated or out-of-order key is an Other error carrying the
  // transducer's text; the ordinal does not grow on any error.
  std::expected<void, IoError> insert_key(std::span<const std::uint8_t> key);
  std::expected<void, IoError> insert_key(std::string_view key) {
    return insert_key(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  }
  std::expected<void, IoError> push_term_info(const TermInfo& info) { return store_.push_term_info(info); }

  // Writes the rest of the image, the store and the trailer up to the fst
  // version; the caller then writes the kind word (write_kind below).
  std::expected<void, IoError> finish() &&;

 private:
  TermDictionaryBuilder(WriteHandle& section, FstBuilder fst) : section_(&section), fst_(std::move(fst)) {}
  WriteHandle* section_;
  FstBuilder fst_;
  TermInfoStoreWriter store_;
  std::uint64_t next_ordinal_ = 0;
};

// The kind word that closes a section written by TermDictionaryBuilder.
std::expected<void, IoError> write_term_dictionary_kind(WriteHandle& section);

// An opened dictionary: immutable, cheap to copy (the bytes are shared).
// Opening checks the trailer and headers; every lookup checks the nodes and
// records it reads, so a damaged section answers an error, never a read
// outside it and never a loop.
class TermDictionary {
 public:
  // A whole section, ending in the kind word.
  static std::expected<TermDictionary, IoError> open(const FileSlice& section);
  // A section without the kind word.
  static std::expected<TermDictionary, IoError> open_fst(OwnedBytes bytes);
  // The shared dictionary without terms.
  static const TermDictionary& empty();

  std::expected<std::optional<std::uint64_t>, IoError> ordinal_of(std::span<const std::uint8_t> term) const;
  std::expected<std::optional<std::uint64_t>, IoError> ordinal_of(std::string_view term) const {
    return ordinal_of(std::span(reinterpret_cast<const std::uint8_t*>(term.data()), term.size()));
  }
  // An ordinal at or above term_count() is an InvalidInput error.
  std::expected<TermInfo, IoError> term_info_at(std::uint64_t ordinal) const { return store_.get(ordinal); }
  std::expected<std::optional<TermInfo>, IoError> lookup(std::span<const std::uint8_t> term) const;
  std::expected<std::optional<TermInfo>, IoError> lookup(std::string_view term) const {
    return lookup(std::span(reinterpret_cast<const std::uint8_t*>(term.data()), term.size()));
  }
  std::uint64_t term_count() const { return store_.num_terms(); }
  // The transducer, for ordered walks over the terms.
  const Fst& fst() const { return fst_; }

 private:
  TermDictionary(Fst fst, TermInfoStore store) : fst_(std::move(fst)), store_(std::move(store)) {}
  Fst fst_;
  TermInfoStore store_;
};

// How transducer failures reach the readers of a dictionary.
IoError fst_error_as_io_error(const FstError& error);

}  // namespace sorvik
