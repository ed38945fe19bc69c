// The fast-field values of a segment being built: per schema field the
// column it records into (named after the field), and the segment's
// column store writer. JSON fields get one column per leaf path, named
//
//   column := field_name 0x01 segment (0x01 segment)*
//
// and created as values arrive; every other fast field's column is
// declared up front, so it exists in the segment even without a value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "search/columnar/columnar_writer.h"
#include "search/common/io_error.h"
#include "search/src/directory/directory.h"
#include "search/src/error.h"
#include "search/src/query/automaton_queries.h"
#include "search/src/schema/document.h"
#include "search/src/schema/json_path.h"
#include "search/src/schema/schema.h"
#include "search/src/tokenizer/tokenizer.h"
#include "search/src/tokenizer/tokenizer_manager.h"

namespace sorvik {

// JSON values nested deeper than this below a field's root object are not
// recorded as fast values.
inline constexpr std::uint32_t kJsonFastDepthLimit = 20;

class FastFieldsWriter {
 public:
  // A fast tokenizer name the registry lacks: InvalidArgument
  // "Tokenizer \"<name>\" not found".
  static EngineResult<FastFieldsWriter> from_schema(const Schema& schema, const TokenizerManager& tokenizers);
  FastFieldsWriter(FastFieldsWriter&&) noexcept = default;

  // Records the value (any kind; arrays element by element) of the field
  // for document doc. A field that is not fast is skipped.
  // requires: the value's kind fits the field's declared column (numbers
  // of the field's own type); the segment writer checks this first.
  void add_doc_value(std::uint32_t doc, Field field, const ValueRef& value);
  // One more document recorded.
  void end_document() { ++num_docs_; }
  std::uint32_t num_docs() const { return num_docs_; }

  std::uint64_t mem_usage() const;

  // Writes the column store of num_docs() rows.
  std::expected<void, IoError> serialize(WriteHandle& out) &&;

 private:
  FastFieldsWriter() = default;
  void record_json_object(std::uint32_t doc, ObjectIter entries, std::uint32_t depth,
                          std::optional<TextAnalyzer>& analyzer);
  void record_json_value(std::uint32_t doc, const ValueRef& value, std::uint32_t depth,
                         std::optional<TextAnalyzer>& analyzer);
  void record_text(std::uint32_t doc, std::string_view column, std::string_view text,
                   std::optional<TextAnalyzer>& analyzer);

  std::vector<std::optional<std::string>> column_names_;
  std::vector<std::optional<TextAnalyzer>> value_analyzers_;
  std::vector<DatePrecision> date_precisions_;
  std::vector<bool> expand_dots_;
  std::unique_ptr<ColumnarWriter> columnar_ = std::make_unique<ColumnarWriter>();
  JsonPathWriter path_;
  std::uint32_t num_docs_ = 0;
};

// The column a fast field of that kind declares, and whether each row's
// values are kept sorted; nothing for JSON fields, whose columns come per
// path.
std::optional<std::pair<ColumnType, bool>> declared_fast_column(FieldTypeKind kind);

// Cuts a timestamp toward zero to the precision.
std::int64_t truncate_nanos(std::int64_t nanos, DatePrecision precision);

// Matches any of the 32-bit values in an i64 field: each value widened to
// i64 and taken as the field's term, duplicates dropped.
TermSetQuery build_i64_term_set_query(std::span<const std::int32_t> values, Field field);

}  // namespace sorvik
