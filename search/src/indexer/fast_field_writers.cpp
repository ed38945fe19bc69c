/*
 * Feeds document values into a columnar writer keyed by column name, with helpers that map schema
 * field kinds to column types and truncate dates. from_schema builds per-field tables indexed by
 * field id (column name, tokenizer, date precision, dot expansion) and declares columns for fast
 * fields. add_doc_value then routes each value to the matching record call, walking JSON objects
 * with a shared path buffer. serialize consumes the writer. A field that is absent from those
 * tables is ignored.
 */
#include "search/src/indexer/fast_field_writers.h"

#include "search/common/debug_text.h"

namespace sorvik {

// Each i32 is widened to i64 and made into an i64 term on field, in input order.
TermSetQuery build_i64_term_set_query(std::span<const std::int32_t> values, Field field) {
  std::vector<Term> terms;
  terms.reserve(values.size());
  for (const std::int32_t value : values) terms.push_back(Term::for_i64(field, value));
  return TermSetQuery(std::move(terms));
}

std::int64_t truncate_nanos(std::int64_t nanos, DatePrecision precision) {
  std::int64_t unit = 1;
  switch (precision) {
    case DatePrecision::Seconds:
      unit = 1000000000;
      break;
    case DatePrecision::Milliseconds:
      unit = 1000000;
      break;
    case DatePrecision::Microseconds:
      unit = 1000;
      break;
    case DatePrecision::Nanoseconds:
      unit = 1;
      break;
  }
  // Integer division truncates toward zero: 1,500,000,000 ns at Seconds gives 1,000,000,000, and
  // -1,500,000,000 gives -1,000,000,000.
  return nanos / unit * unit;
}

// The bool is passed as declare_column_type's third argument. It is true only for facets, which
// are string columns.
std::optional<std::pair<ColumnType, bool>> declared_fast_column(FieldTypeKind kind) {
  switch (kind) {
    case FieldTypeKind::Str:
      return std::pair{ColumnType::Str, false};
    case FieldTypeKind::U64:
      return std::pair{ColumnType::U64, false};
    case FieldTypeKind::I64:
      return std::pair{ColumnType::I64, false};
    case FieldTypeKind::F64:
      return std::pair{ColumnType::F64, false};
    case FieldTypeKind::Bool:
      return std::pair{ColumnType::Bool, false};
    case FieldTypeKind::Date:
      return std::pair{ColumnType::DateTime, false};
    case FieldTypeKind::Facet:
      return std::pair{ColumnType::Str, true};
    case FieldTypeKind::Bytes:
      return std::pair{ColumnType::Bytes, false};
    case FieldTypeKind::IpAddr:
      return std::pair{ColumnType::IpAddr, false};
    case FieldTypeKind::JsonObject:
      // JSON fields get no declared column; their columns are named by the paths recorded under
      // them.
      return std::nullopt;
  }
  // Reached only for a value outside the enumerators.
  return std::nullopt;
}

EngineResult<FastFieldsWriter> FastFieldsWriter::from_schema(const Schema& schema, const TokenizerManager& tokenizers) {
  FastFieldsWriter w;
  const std::size_t n = schema.num_fields();
  w.column_names_.resize(n);
  w.value_analyzers_.resize(n);
  // Non-fast fields keep a null column name, which add_doc_value uses to skip them. Date precision
  // defaults to Seconds.
  w.date_precisions_.assign(n, DatePrecision::Seconds);
  w.expand_dots_.assign(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const FieldEntry& entry = schema.fields()[i];
    if (!entry.is_fast()) continue;
    w.column_names_[i] = entry.name;
    const FastFieldTextOptions* fast = nullptr;
    if (const auto* text = entry.field_type.options_as<TextOptions>()) fast = &text->fast;
    if (const auto* json = entry.field_type.options_as<JsonObjectOptions>()) {
      fast = &json->fast;
      w.expand_dots_[i] = json->expand_dots_enabled;
    }
    // A named tokenizer missing from the manager fails the whole writer with an invalid-argument
    // error.
    if (fast && fast->with_tokenizer) {
      auto analyzer = tokenizers.get(*fast->with_tokenizer);
      if (!analyzer) {
        return std::unexpected(
            EngineError::invalid_argument("Tokenizer " + debug_quote(*fast->with_tokenizer) + " not found"));
      }
      w.value_analyzers_[i] = std::move(*analyzer);
    }
    if (const auto* date = entry.field_type.options_as<DateOptions>()) w.date_precisions_[i] = date->precision;
    if (const auto column = declared_fast_column(entry.field_type.kind())) {
      w.columnar_->declare_column_type(entry.name, column->first, column->second);
    }
  }
  return w;
}

void FastFieldsWriter::record_text(std::uint32_t doc, std::string_view column, std::string_view text,
                                   std::optional<TextAnalyzer>& analyzer) {
  // Without an analyzer, the whole text is one string value. With one, each token becomes a value
  // for the same document and column.
  if (!analyzer) {
    columnar_->record_str(doc, column, text);
    return;
  }
  auto stream = analyzer->token_stream(text);
  while (stream->advance()) columnar_->record_str(doc, column, stream->token().text);
  // The token stream is dropped before release_buffers_after is told the text's size.
  stream.reset();
  analyzer->release_buffers_after(text.size());
}

void FastFieldsWriter::add_doc_value(std::uint32_t doc, Field field, const ValueRef& value) {
  // Ids past the table, and ids of non-fast fields, are ignored without an error.
  if (field.id >= column_names_.size() || !column_names_[field.id]) return;
  const std::string& name = *column_names_[field.id];
  switch (value.kind()) {
    case ValueKind::Null:
      return;
    case ValueKind::Array: {
      ArrayIter it = value.array_iter();
      while (auto element = it.next()) add_doc_value(doc, field, *element);
      return;
    }
    case ValueKind::Object:
      path_.clear();
      // The field's own name is pushed with dot expansion off. The field's setting is switched on
      // only for the keys pushed below it.
      path_.set_expand_dots(false);
      path_.push(name);
      path_.set_expand_dots(expand_dots_[field.id]);
      record_json_object(doc, value.object_iter(), kJsonFastDepthLimit, value_analyzers_[field.id]);
      return;
    case ValueKind::U64:
      columnar_->record_numerical(doc, name, NumericalValue::from_u64(value.as_u64()));
      return;
    case ValueKind::I64:
      columnar_->record_numerical(doc, name, NumericalValue::from_i64(value.as_i64()));
      return;
    case ValueKind::F64:
      columnar_->record_numerical(doc, name, NumericalValue::from_f64(value.as_f64()));
      return;
    case ValueKind::Date:
      // Top-level dates are truncated to the field's precision; dates inside JSON objects are
      // recorded as given.
      columnar_->record_datetime(doc, name, truncate_nanos(value.as_date().nanos, date_precisions_[field.id]));
      return;
    case ValueKind::Bool:
      columnar_->record_bool(doc, name, value.as_bool());
      return;
    case ValueKind::IpAddr:
      columnar_->record_ip_addr(doc, name, value.as_ip_addr());
      return;
    case ValueKind::Bytes:
      columnar_->record_bytes(doc, name, value.as_bytes());
      return;
    case ValueKind::Str:
      record_text(doc, name, value.as_str(), value_analyzers_[field.id]);
      return;
    case ValueKind::PreTokStr:
      for (const Token& token : value.as_pre_tokenized().tokens) columnar_->record_str(doc, name, token.text);
      return;
    case ValueKind::Facet:
      columnar_->record_str(doc, name, value.as_str());
      return;
  }
}

void FastFieldsWriter::record_json_object(std::uint32_t doc, ObjectIter entries, std::uint32_t depth,
                                          std::optional<TextAnalyzer>& analyzer) {
  while (auto entry = entries.next()) {
    // Push, record, pop keeps the path equal to the object's own path for each sibling key.
    path_.push(entry->first);
    record_json_value(doc, entry->second, depth, analyzer);
    path_.pop();
  }
}

void FastFieldsWriter::record_json_value(std::uint32_t doc, const ValueRef& value, std::uint32_t depth,
                                         std::optional<TextAnalyzer>& analyzer) {
  // Each array or nested object costs one level. With a limit of 1, a scalar at key a is recorded,
  // but one at a.b is dropped, as is every element of an array at a.
  if (depth == 0) return;
  // The path may be rebuilt by a nested walk; the column name is copied
  // only where a value is recorded.
  const std::string_view column = path_.as_str();
  switch (value.kind()) {
    case ValueKind::Array: {
      ArrayIter it = value.array_iter();
      while (auto element = it.next()) record_json_value(doc, *element, depth - 1, analyzer);
      return;
    }
    case ValueKind::Object:
      record_json_object(doc, value.object_iter(), depth - 1, analyzer);
      return;
    case ValueKind::Str:
      record_text(doc, std::string(column), value.as_str(), analyzer);
      return;
    case ValueKind::U64:
      columnar_->record_numerical(doc, column, NumericalValue::from_u64(value.as_u64()));
      return;
    case ValueKind::I64:
      columnar_->record_numerical(doc, column, NumericalValue::from_i64(value.as_i64()));
      return;
    case ValueKind::F64:
      columnar_->record_numerical(doc, column, NumericalValue::from_f64(value.as_f64()));
      return;
    case ValueKind::Date:
      columnar_->record_datetime(doc, column, value.as_date().nanos);
      return;
    case ValueKind::Bool:
      columnar_->record_bool(doc, column, value.as_bool());
      return;
    // Not supported inside JSON: values parsed from JSON text never have
    // these kinds, and nothing is recorded for them.
    case ValueKind::Null:
    case ValueKind::Facet:
    case ValueKind::Bytes:
    case ValueKind::IpAddr:
    case ValueKind::PreTokStr:
      return;
  }
}

std::uint64_t FastFieldsWriter::mem_usage() const {
  // The path buffer's length is counted along with the columnar writer's memory.
  return columnar_->mem_usage() + path_.as_str().size();
}

std::expected<void, IoError> FastFieldsWriter::serialize(WriteHandle& out) && {
  auto r = columnar_->serialize(num_docs_, out);
  // The columnar writer is released whether serializing succeeded or failed, and its result is
  // returned either way.
  columnar_.reset();
  return r;
}

}  // namespace sorvik
