// Writes the inverted index of one new segment: the term dictionary file
// (.term), the postings file (.idx) and the positions file (.pos). Each is
// a composite file (search/src/directory/composite_file.h) with one
// section per indexed field, opened in the three files together; the
// bytes of a field's sections are those of FieldSerializer
// (postings_serializer.h).
//
// Usage: for each field in increasing field number, new_field, then the
// field's terms through the returned serializer, then close it; finally
// close this serializer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "search/common/field.h"
#include "search/common/io_error.h"
#include "search/src/directory/composite_file.h"
#include "search/src/directory/directory.h"
#include "search/src/postings/fieldnorm.h"
#include "search/src/postings/postings_serializer.h"
#include "search/src/schema/schema.h"

namespace sorvik {

class InvertedIndexSerializer {
 public:
  // Takes the segment's three new files.
  InvertedIndexSerializer(WriteHandle terms, WriteHandle postings, WriteHandle positions, Schema schema);
  InvertedIndexSerializer(InvertedIndexSerializer&&) noexcept = default;

  // Registers the field's section in the .term, .idx and .pos files (in
  // that order) and opens its serializer, which records what the schema
  // asks of the field: a text or JSON field its indexing option, any other
  // field documents only. norms: the field's norms in this segment, for
  // the block maxima. requires: the field belongs to the schema and was
  // not opened before (fatal checks). The serializer borrows this object's
  // files and must be closed before close() is called.
  std::expected<FieldSerializer, IoError> new_field(Field field, std::uint64_t total_num_tokens,
                                                    std::optional<FieldNormReader> norms);

  // Closes the .term, .idx and .pos files in that order; the first error
  // ends it.
  IoResult close() &&;

 private:
  // Held by pointer: the field serializers keep references to the files.
  std::unique_ptr<CompositeFileWriter> terms_;
  std::unique_ptr<CompositeFileWriter> postings_;
  std::unique_ptr<CompositeFileWriter> positions_;
  Schema schema_;
};

}  // namespace sorvik
