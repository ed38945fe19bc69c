// Field norms: the length of a field in every document, one byte each.
//
//   .fieldnorm := composite file, one section (field, 0) per field that
//                 records norms, in field order
//   section    := id:u8{max_doc}     byte d is the field-norm id of doc d
//
// An id indexes FIELDNORM_TABLE, 256 increasing lengths: exact up to 40,
// then steps of 2 for ids 41-48 that double every 8 ids (the last group,
// 249-255, steps by 134217728). The table is part of the format: stored
// ids and the BM25 caches depend on every value. A document that never
// recorded a length has id 0.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "search/common/field.h"
#include "search/common/owned_bytes.h"
#include "search/src/directory/composite_file.h"
#include "search/src/error.h"
#include "search/src/schema/schema.h"

namespace sorvik {

inline constexpr std::array<std::uint32_t, 256> FIELDNORM_TABLE = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t id = 0; id <= 40; ++id) table[id] = id;
  for (std::uint32_t id = 41; id < 256; ++id) table[id] = table[id - 1] + (std::uint32_t{2} << ((id - 41) / 8));
  return table;
}();

// The largest id whose length is at most length.
std::uint8_t fieldnorm_to_id(std::uint32_t length);
inline std::uint32_t id_to_fieldnorm(std::uint8_t id) { return FIELDNORM_TABLE[id]; }

// The numbers of the fields that record norms, in schema order.
std::vector<Field> fields_with_norms(const Schema& schema);

// Collects the ids of one segment while its documents are indexed.
// requires: each (document, field) recorded once, documents in increasing
// order ("Cannot register a given fieldnorm twice" otherwise).
class FieldNormsWriter {
 public:
  static FieldNormsWriter for_schema(const Schema& schema);

  // Ignores fields beyond the schema and fields without norms.
  void record(std::uint32_t doc, Field field, std::uint32_t length);
  // Every buffer becomes exactly max_doc bytes: padded with 0 or cut.
  void fill_up_to_max_doc(std::uint32_t max_doc);
  // Writes every buffer as its field's section and closes the file.
  IoResult serialize(CompositeFileWriter writer) &&;

  // Bytes allocated by the buffers.
  std::size_t mem_usage() const;

  // The ids of a field so far; nothing for a field without norms.
  std::optional<std::span<const std::uint8_t>> ids(Field field) const;

 private:
  std::vector<std::optional<std::vector<std::uint8_t>>> buffers_;  // one slot per schema field
};

// The ids of one field of one segment, or one id for every document.
class FieldNormReader {
 public:
  explicit FieldNormReader(OwnedBytes ids) : ids_(std::move(ids)), num_docs_(static_cast<std::uint32_t>(ids_.len())) {}
  static FieldNormReader constant(std::uint32_t num_docs, std::uint8_t id);

  // requires: doc < num_docs().
  std::uint8_t fieldnorm_id(std::uint32_t doc) const;
  std::uint32_t fieldnorm(std::uint32_t doc) const { return id_to_fieldnorm(fieldnorm_id(doc)); }
  std::uint32_t num_docs() const { return num_docs_; }

 private:
  FieldNormReader(std::uint32_t num_docs, std::uint8_t id) : num_docs_(num_docs), constant_(id) {}
  OwnedBytes ids_;
  std::uint32_t num_docs_;
  std::optional<std::uint8_t> constant_;
};

using FieldNormReaders = std::shared_ptr<const CompositeFile>;

// Opens the section table of a segment's .fieldnorm body.
std::expected<FieldNormReaders, EngineError> open_fieldnorm_readers(const FileSlice& file);

// The field's ids, or nothing when the file has no section for it. A
// section that is not exactly max_doc bytes long is data corruption: every
// document of the segment must have its byte.
std::expected<std::optional<FieldNormReader>, EngineError> fieldnorm_reader_for_field(const FieldNormReaders& readers,
                                                                                      Field field,
                                                                                      std::uint32_t max_doc);

}  // namespace sorvik
