/*
 * Turns field lengths into one-byte field-norm ids and back. The writer keeps an id buffer only
 * for the schema's fields with norms, fills it in document order and writes one section per field.
 * Readers open that composite file and check that each section holds exactly max_doc bytes. A
 * constant reader gives the same id to every document.
 */
#include "search/src/postings/fieldnorm.h"

#include <string>

#include "base/panic.h"

namespace sorvik {

// The result is the last index whose FIELDNORM_TABLE entry is at most length. The steps add up to
// at most 128 + 64 + ... + 1 = 255, so every index is reachable.
std::uint8_t fieldnorm_to_id(std::uint32_t length) {
  // A bisection unrolled into eight steps without a branch on the data.
  unsigned pos = length >= FIELDNORM_TABLE[128] ? 128 : 0;
  pos += FIELDNORM_TABLE[pos + 64] <= length ? 64 : 0;
  pos += FIELDNORM_TABLE[pos + 32] <= length ? 32 : 0;
  pos += FIELDNORM_TABLE[pos + 16] <= length ? 16 : 0;
  pos += FIELDNORM_TABLE[pos + 8] <= length ? 8 : 0;
  pos += FIELDNORM_TABLE[pos + 4] <= length ? 4 : 0;
  pos += FIELDNORM_TABLE[pos + 2] <= length ? 2 : 0;
  pos += FIELDNORM_TABLE[pos + 1] <= length ? 1 : 0;
  return static_cast<std::uint8_t>(pos);
}

std::vector<Field> fields_with_norms(const Schema& schema) {
  std::vector<Field> out;
  for (std::size_t i = 0; i < schema.num_fields(); ++i) {
    if (schema.fields()[i].has_fieldnorms()) out.push_back(Field{static_cast<std::uint32_t>(i)});
  }
  return out;
}

FieldNormsWriter FieldNormsWriter::for_schema(const Schema& schema) {
  FieldNormsWriter writer;
  // There is one slot per schema field, engaged only for fields with norms. record and ids ignore
  // every other field.
  writer.buffers_.resize(schema.num_fields());
  for (Field field : fields_with_norms(schema)) {
    auto& buffer = writer.buffers_[field.id].emplace();
    buffer.reserve(1000);
  }
  return writer;
}

void FieldNormsWriter::record(std::uint32_t doc, Field field, std::uint32_t length) {
  if (field.id >= buffers_.size() || !buffers_[field.id]) return;
  auto& buffer = *buffers_[field.id];
  // Documents must come in increasing order. Example: with 3 ids stored, recording doc 5 gives
  // docs 3 and 4 id 0 and puts doc 5 at index 5.
  if (doc < buffer.size()) orvel::base::panic("Cannot register a given fieldnorm twice");
  buffer.resize(doc, 0);
  buffer.push_back(fieldnorm_to_id(length));
}

std::size_t FieldNormsWriter::mem_usage() const {
  std::size_t total = 0;
  for (const auto& buffer : buffers_) {
    if (buffer) total += buffer->capacity();
  }
  return total;
}

// Trailing documents with no recorded length are padded with id 0 up to max_doc. The reader
// requires each section to be exactly that long.
void FieldNormsWriter::fill_up_to_max_doc(std::uint32_t max_doc) {
  for (auto& buffer : buffers_) {
    if (buffer) buffer->resize(max_doc, 0);
  }
}

IoResult FieldNormsWriter::serialize(CompositeFileWriter writer) && {
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    if (!buffers_[i]) continue;
    // Writing stops at the first failed section, and the writer is then not closed.
    if (auto r = writer.write_section(Field{static_cast<std::uint32_t>(i)}, *buffers_[i]); !r) return r;
  }
  return std::move(writer).close();
}

std::optional<std::span<const std::uint8_t>> FieldNormsWriter::ids(Field field) const {
  if (field.id >= buffers_.size() || !buffers_[field.id]) return std::nullopt;
  return std::span<const std::uint8_t>(*buffers_[field.id]);
}

FieldNormReader FieldNormReader::constant(std::uint32_t num_docs, std::uint8_t id) {
  return FieldNormReader(num_docs, id);
}

std::uint8_t FieldNormReader::fieldnorm_id(std::uint32_t doc) const {
  ORVEL_CHECK(doc < num_docs_);
  // A constant reader holds no bytes, so the bounds check is on the document count it was given.
  return constant_ ? *constant_ : ids_.data()[doc];
}

std::expected<FieldNormReaders, EngineError> open_fieldnorm_readers(const FileSlice& file) {
  auto composite = CompositeFile::open(file);
  if (!composite) return std::unexpected(EngineError(composite.error()));
  return std::make_shared<const CompositeFile>(std::move(*composite));
}

std::expected<std::optional<FieldNormReader>, EngineError> fieldnorm_reader_for_field(const FieldNormReaders& readers,
                                                                                      Field field,
                                                                                      std::uint32_t max_doc) {
  const auto section = readers->open_read(field);
  // A field without a norms section yields no reader rather than an error.
  if (!section) return std::nullopt;
  auto bytes = section->read_bytes();
  if (!bytes) return std::unexpected(EngineError(bytes.error()));
  if (bytes->len() != max_doc) {
    return std::unexpected(EngineError(DataCorruption::comment_only(
        "field norms of " + field.debug() + " hold " + std::to_string(bytes->len()) + " documents, the segment " +
        std::to_string(max_doc))));
  }
  return FieldNormReader(std::move(*bytes));
}

}  // namespace sorvik
