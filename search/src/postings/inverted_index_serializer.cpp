/*
 * Turns the three write handles of a new segment into composite-file writers and hands each field
 * a FieldSerializer over its sections. The writers live behind pointers so that the references
 * held by field serializers stay valid when this object is moved. close finishes the three files
 * one after another.
 */
#include "search/src/postings/inverted_index_serializer.h"

namespace sorvik {

InvertedIndexSerializer::InvertedIndexSerializer(WriteHandle terms, WriteHandle postings, WriteHandle positions,
                                                 Schema schema)
    : terms_(std::make_unique<CompositeFileWriter>(std::move(terms))),
      postings_(std::make_unique<CompositeFileWriter>(std::move(postings))),
      positions_(std::make_unique<CompositeFileWriter>(std::move(positions))),
      schema_(std::move(schema)) {}

std::expected<FieldSerializer, IoError> InvertedIndexSerializer::new_field(Field field,
                                                                          std::uint64_t total_num_tokens,
                                                                          std::optional<FieldNormReader> norms) {
  const FieldEntry& entry = schema_.get_field_entry(field);
  // Sections are requested in the order .term, .idx, .pos, and every field opened here gets one in
  // each file, even a field that will never write positions.
  WriteHandle& terms = terms_->for_field(field);
  WriteHandle& postings = postings_->for_field(field);
  WriteHandle& positions = positions_->for_field(field);
  // An unindexed text or JSON field never gets terms; should a caller
  // serialise one anyway, documents alone are what it can read back.
  const RecordOption record = entry.index_record_option().value_or(RecordOption::Basic);
  return FieldSerializer::open(record, total_num_tokens, postings, positions, terms, std::move(norms));
}

IoResult InvertedIndexSerializer::close() && {
  if (auto r = std::move(*terms_).close(); !r) return r;
  if (auto r = std::move(*postings_).close(); !r) return r;
  return std::move(*positions_).close();
}

}  // namespace sorvik
