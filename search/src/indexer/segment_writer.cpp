/*
 * Builds one segment in memory from documents added in id order, then writes it out. add_document
 * first runs check_values, then records the document's opstamp, fast-field values, postings and
 * field norms, and finally stores the whole document. Every postings writer shares one
 * IndexingContext (term table and JSON path ids) and one reusable term buffer whose first four
 * bytes always hold the current field id in big-endian form. finalize writes the field norms
 * first, reads them back for the postings serializer, then writes the fast fields and closes the
 * segment's files.
 */
#include "search/src/indexer/segment_writer.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/log.h"
#include "base/panic.h"
#include "search/common/coding.h"
#include "search/common/debug_text.h"
#include "search/src/indexer/fast_field_writers.h"
#include "search/src/indexer/postings_writer.h"
#include "search/src/indexer/segment_serializer.h"
#include "search/src/postings/fieldnorm.h"
#include "search/src/schema/doc_binary.h"
#include "search/src/schema/json_path.h"
#include "search/src/tokenizer/tokenizers.h"

namespace sorvik {
namespace segment_writer_impl {

constexpr std::string_view kSegmentWriterLog = "sorvik::indexer::segment_writer";

// The term table gets the largest power of two of slots (2^10 .. 2^19)
// whose 8-byte slots stay under a third of the budget.
std::optional<std::size_t> table_slots_for_budget(std::uint64_t budget) {
  std::optional<std::size_t> slots;
  for (std::size_t k = 10; k <= 19; ++k) {
    // Sizes grow with k, so the last k that fits wins. Example: budget 30,000 gives budget/3 =
    // 10,000; 8 * 1024 = 8,192 fits but 8 * 2048 = 16,384 does not, so 1024 slots. Any budget
    // below 24,579 fits no k and answers nullopt.
    if (8 * (std::uint64_t{1} << k) < budget / 3) slots = std::size_t{1} << k;
  }
  return slots;
}

void set_field(std::vector<std::uint8_t>& term, Field field) {
  // Cutting back to four bytes drops whatever suffix the last term appended, so callers can reuse
  // one buffer for every term.
  term.resize(4);
  put_u32_be(term.data(), field.id);
}

void append_u64_term(std::vector<std::uint8_t>& term, std::uint64_t v) { append_u64_be(term, v); }

// The date as the index keeps it: cut toward zero to whole seconds.
std::uint64_t date_term_value(std::int64_t nanos) { return i64_to_u64(truncate_nanos(nanos, DatePrecision::Seconds)); }

// Whether the field takes the value kind, for fields other than text and
// JSON (which take anything and skip what they cannot index).
bool accepts(FieldTypeKind field, ValueKind value) {
  switch (field) {
    case FieldTypeKind::U64:
      return value == ValueKind::U64;
    case FieldTypeKind::I64:
      return value == ValueKind::I64;
    case FieldTypeKind::F64:
      return value == ValueKind::F64;
    case FieldTypeKind::Bool:
      return value == ValueKind::Bool;
    case FieldTypeKind::Date:
      return value == ValueKind::Date;
    case FieldTypeKind::Facet:
      return value == ValueKind::Facet;
    case FieldTypeKind::Bytes:
      return value == ValueKind::Bytes;
    case FieldTypeKind::IpAddr:
      return value == ValueKind::IpAddr;
    case FieldTypeKind::Str:
    case FieldTypeKind::JsonObject:
      return true;
  }
  // Reached only for a kind value outside the listed enumerators.
  return true;
}

EngineError expected_kind_error(const FieldEntry& entry) {
  // The message names the type the field takes, not the kind that was given.
  return EngineError::schema_error("Expected a " +
                                   std::string(value_type_name(value_type_of(entry.field_type.kind()))) +
                                   " for field \"" + entry.name + "\"");
}

// Whether an array or object stands at depth kMaxStoredValueDepth or
// deeper (the value itself at depth 0), as the store refuses. The walk stops at the limit, so it stays bounded whatever
// the value holds.
bool nested_beyond_store_limit(const ValueRef& value, std::size_t depth) {
  if (value.kind() != ValueKind::Array && value.kind() != ValueKind::Object) return false;
  // This is checked after the kind test, so scalars pass at any depth. Only containers count: an
  // array at depth kMaxStoredValueDepth fails even if it is empty.
  if (depth >= kMaxStoredValueDepth) return true;
  if (value.kind() == ValueKind::Array) {
    ArrayIter it = value.array_iter();
    while (auto e = it.next()) {
      if (nested_beyond_store_limit(*e, depth + 1)) return true;
    }
    return false;
  }
  ObjectIter it = value.object_iter();
  while (auto e = it.next()) {
    if (nested_beyond_store_limit(e->second, depth + 1)) return true;
  }
  return false;
}

// Refuses, before anything of a document is recorded, a value that its
// field cannot take (the column store treats a value of the wrong type as
// a broken invariant) and values nested deeper than the store can keep
// (the JSON walks below recurse over them).
EngineResult<void> check_values(const Schema& schema, const std::vector<std::pair<Field, ValueRef>>& values) {
  for (const auto& [field, value] : values) {
    // Ids beyond the schema are ignored here, just as add_document and index_document ignore them.
    if (field.id >= schema.num_fields()) continue;
    const FieldEntry& entry = schema.get_field_entry(field);
    // The depth limit applies to every known field, including those that are only stored.
    if (nested_beyond_store_limit(value, 0)) {
      return std::unexpected(EngineError::invalid_argument("Field " + debug_quote(entry.name) +
                                                           " holds values nested more than " +
                                                           std::to_string(kMaxStoredValueDepth) + " levels deep"));
    }
    // A field that is neither indexed nor fast (and is not a facet) is only stored, so any kind is
    // allowed.
    if (!entry.is_indexed() && !entry.is_fast() && entry.field_type.kind() != FieldTypeKind::Facet) continue;
    // A null in a field that is fast but not indexed passes without a kind check.
    if (!entry.is_indexed() && value.kind() == ValueKind::Null) continue;
    if (!accepts(entry.field_type.kind(), value.kind())) return std::unexpected(expected_kind_error(entry));
  }
  return {};
}

// The JSON number as the index keys it: integral values as i64 where they
// fit (u64 beyond), fractional ones as f64; nothing for non-finite ones.
std::optional<std::pair<char, std::uint64_t>> json_number_term(const ValueRef& value) {
  switch (value.kind()) {
    case ValueKind::U64:
      // A u64 below 2^63 gets the same 'i' term as the equal i64, so 5u and 5 match one another.
      if (value.as_u64() < (std::uint64_t{1} << 63)) return std::pair{'i', i64_to_u64(static_cast<std::int64_t>(value.as_u64()))};
      return std::pair{'u', value.as_u64()};
    case ValueKind::I64:
      return std::pair{'i', i64_to_u64(value.as_i64())};
    case ValueKind::F64: {
      const double f = value.as_f64();
      if (!std::isfinite(f)) return std::nullopt;
      if (f != std::trunc(f)) return std::pair{'f', f64_to_u64(f)};
      constexpr double kTwo63 = 9223372036854775808.0;
      constexpr double kTwo64 = 18446744073709551616.0;
      if (std::fabs(f) <= kTwo63) {
        const std::int64_t i = f >= kTwo63 ? INT64_MAX : static_cast<std::int64_t>(f);
        return std::pair{'i', i64_to_u64(i)};
      }
      // Integral values below -2^63 fit neither integer type and stay f64.
      if (f < 0) return std::pair{'f', f64_to_u64(f)};
      if (f <= kTwo64) {
        // Values above 2^63 up to 2^64 become u64, with 2^64 clamped to UINT64_MAX; 1e19 gives 'u'
        // 10000000000000000000.
        const std::uint64_t u = f >= kTwo64 ? UINT64_MAX : static_cast<std::uint64_t>(f);
        return std::pair{'u', u};
      }
      return std::pair{'f', f64_to_u64(f)};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace segment_writer_impl

// Everything a writer holds. postings_writers and analyzers are indexed by field id, and ctx owns
// the term table that every postings writer fills.
struct SegmentWriter::State {
  Segment segment;
  std::uint64_t budget = 0;
  // The id the next document gets. It advances only after a document has been fully stored.
  std::uint32_t max_doc = 0;
  IndexingContext ctx;
  std::vector<std::unique_ptr<PostingsWriter>> postings_writers;
  // The serializer and fast_fields are optional only so that for_segment can emplace them after
  // State is constructed.
  std::optional<SegmentSerializer> serializer;
  std::optional<FastFieldsWriter> fast_fields;
  FieldNormsWriter fieldnorms;
  std::vector<Opstamp> opstamps;
  std::vector<TextAnalyzer> analyzers;  // one per schema field
  std::vector<std::uint8_t> term_buffer;
  JsonPathWriter json_path;
  // Positions per JSON path id, kept across all values of one JSON field in a document and cleared
  // for each new field.
  std::unordered_map<std::uint32_t, IndexingPosition> json_positions;
  FacetTokenizer facet_tokenizer;

  State(Segment s, std::uint64_t b, std::size_t slots)
      : segment(std::move(s)), budget(b), ctx(slots), fieldnorms(FieldNormsWriter::for_schema(segment.schema())) {}

  EngineResult<void> index_document(std::uint32_t doc, const std::vector<std::pair<Field, ValueRef>>& values);
  void index_json_value(std::uint32_t doc, const ValueRef& value, PostingsWriter& writer, TextAnalyzer& analyzer);
  void subscribe_json_leaf(std::uint32_t doc, char type, std::span<const std::uint8_t> value_bytes,
                           PostingsWriter& writer);
};

SegmentWriter::SegmentWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// These are defaulted here, where State is a complete type.
SegmentWriter::SegmentWriter(SegmentWriter&&) noexcept = default;
SegmentWriter& SegmentWriter::operator=(SegmentWriter&&) noexcept = default;
SegmentWriter::~SegmentWriter() = default;

EngineResult<SegmentWriter> SegmentWriter::for_segment(std::uint64_t memory_budget, Segment segment) {
  const auto slots = segment_writer_impl::table_slots_for_budget(memory_budget);
  if (!slots) {
    return std::unexpected(EngineError::invalid_argument(
        "per thread memory budget (=" + std::to_string(memory_budget) +
        ") is too small. Raise the memory budget or lower the number of threads."));
  }
  auto serializer = SegmentSerializer::for_segment(segment);
  if (!serializer) return std::unexpected(serializer.error());

  const Schema& schema = segment.schema();
  const Index& index = segment.index();
  auto state = std::make_unique<State>(segment, memory_budget, *slots);
  state->serializer.emplace(std::move(*serializer));
  const TokenizerManager tokenizers = index.tokenizers();
  // One postings writer and one analyzer are pushed per schema field in field order, so field.id
  // indexes both vectors.
  for (const FieldEntry& entry : schema.fields()) {
    state->postings_writers.push_back(postings_writer_for_field(entry));
    // Fields without text or JSON indexing options use the analyzer named "default"; if it is
    // missing, creation fails too.
    std::string name = "default";
    if (const auto* text = entry.field_type.options_as<TextOptions>(); text && text->indexing) {
      name = text->indexing->tokenizer;
    } else if (const auto* json = entry.field_type.options_as<JsonObjectOptions>(); json && json->indexing) {
      name = json->indexing->tokenizer;
    }
    auto analyzer = tokenizers.get(name);
    if (!analyzer) return std::unexpected(EngineError::schema_error("Error getting tokenizer for field: " + entry.name));
    state->analyzers.push_back(std::move(*analyzer));
  }
  auto fast = FastFieldsWriter::from_schema(schema, index.fast_field_tokenizers());
  if (!fast) return std::unexpected(fast.error());
  state->fast_fields.emplace(std::move(*fast));
  state->opstamps.reserve(1000);
  state->term_buffer.reserve(20);
  // The term buffer starts out holding a field prefix; the text indexing path asserts this
  // four-byte state.
  segment_writer_impl::set_field(state->term_buffer, Field{0});
  return SegmentWriter(std::move(state));
}

EngineResult<void> check_document(const Schema& schema, const DefaultDocument& document) {
  // This is the same check add_document runs before recording anything.
  return segment_writer_impl::check_values(schema, document.field_values());
}

EngineResult<void> SegmentWriter::add_document(AddOperation operation) {
  State& s = *state_;
  const Schema& schema = s.segment.schema();
  const std::uint32_t doc = s.max_doc;
  const std::vector<std::pair<Field, ValueRef>> values = operation.document.field_values();

  // A refusal here leaves the writer exactly as it was.
  if (auto r = segment_writer_impl::check_values(schema, values); !r) return r;

  // From here on, a failure returns with the opstamp (and whatever came after it) already
  // recorded, while max_doc stays unchanged.
  s.opstamps.push_back(operation.opstamp);
  for (const auto& [field, value] : values) {
    if (field.id >= schema.num_fields()) continue;
    const FieldTypeKind kind = schema.get_field_entry(field).field_type.kind();
    // A text field keeps only text in its column, as in its postings.
    if (kind == FieldTypeKind::Str && value.kind() != ValueKind::Str && value.kind() != ValueKind::PreTokStr) continue;
    s.fast_fields->add_doc_value(doc, field, value);
  }
  // Called once per document, even when the document has no values for any fast field.
  s.fast_fields->end_document();

  if (auto r = s.index_document(doc, values); !r) return r;

  if (auto r = s.serializer->store_writer().store(operation.document, schema); !r) {
    return std::unexpected(wrap_io_error(r.error()));
  }
  // The id is taken only after indexing and storing have both succeeded.
  ++s.max_doc;
  return {};
}

EngineResult<void> SegmentWriter::State::index_document(std::uint32_t doc,
                                                        const std::vector<std::pair<Field, ValueRef>>& values) {
  const Schema& schema = segment.schema();
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The stable sort keeps document order within a field, so text positions follow the order of the
  // values. Example: field ids [2, 1, 2] give order [1, 0, 2].
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return values[a].first.id < values[b].first.id; });

  for (std::size_t start = 0; start < order.size();) {
    const Field field = values[order[start]].first;
    std::size_t end = start;
    while (end < order.size() && values[order[end]].first == field) ++end;
    const auto group = std::span(order).subspan(start, end - start);
    start = end;
    // start has already moved past the group, so skipping unknown or unindexed fields still
    // advances the loop.
    if (field.id >= schema.num_fields()) continue;
    const FieldEntry& entry = schema.get_field_entry(field);
    if (!entry.is_indexed()) continue;

    // Reset the prefix to this field; the previous field may have left a different id or a suffix.
    segment_writer_impl::set_field(term_buffer, field);
    PostingsWriter& writer = *postings_writers[field.id];
    std::uint32_t norm = 0;
    switch (entry.field_type.kind()) {
      case FieldTypeKind::Str: {
        // A single position runs across every value of the field, so the norm counts the tokens of
        // all of them, for example 3 + 4 = 7.
        IndexingPosition position;
        for (const std::size_t i : group) {
          const ValueRef& value = values[i].second;
          std::unique_ptr<TokenStream> stream;
          if (value.kind() == ValueKind::Str) {
            stream = analyzers[field.id].token_stream(value.as_str());
          } else if (value.kind() == ValueKind::PreTokStr) {
            stream = std::make_unique<PreTokenizedTokenStream>(value.as_pre_tokenized());
          } else {
            // Str fields take any kind through check_values; values that are not text are simply
            // not indexed.
            continue;
          }
          // index_text must hand the buffer back holding only the field prefix.
          if (term_buffer.size() != 4) orvel::base::panic("assertion failed: term_buffer.is_empty()");
          writer.index_text(doc, *stream, term_buffer, ctx, position);
          stream.reset();
          if (value.kind() == ValueKind::Str) analyzers[field.id].release_buffers_after(value.as_str().size());
        }
        norm = position.num_tokens;
        break;
      }
      case FieldTypeKind::Facet:
        for (const std::size_t i : group) {
          const ValueRef& value = values[i].second;
          if (value.kind() != ValueKind::Facet) return std::unexpected(segment_writer_impl::expected_kind_error(entry));
          // Each facet value starts at its own position; facets record no field norm.
          IndexingPosition position;
          auto stream = facet_tokenizer.token_stream(value.as_str());
          writer.index_text(doc, *stream, term_buffer, ctx, position);
        }
        break;
      case FieldTypeKind::JsonObject:
        // Clearing here keeps positions from carrying over from another field or document.
        json_positions.clear();
        for (const std::size_t i : group) {
          json_path.clear();
          // The path restarts empty for each value, so two values share path ids only through ctx.
          json_path.set_expand_dots(entry.field_type.options_as<JsonObjectOptions>()->expand_dots_enabled);
          index_json_value(doc, values[i].second, writer, analyzers[field.id]);
        }
        // JSON leaves append a path id and a type byte, so the buffer is cut back to the field
        // prefix.
        segment_writer_impl::set_field(term_buffer, field);
        break;
      default:
        for (const std::size_t i : group) {
          const ValueRef& value = values[i].second;
          if (!segment_writer_impl::accepts(entry.field_type.kind(), value.kind())) return std::unexpected(segment_writer_impl::expected_kind_error(entry));
          // Each value starts again from the bare prefix, dropping the previous value's eight
          // bytes.
          segment_writer_impl::set_field(term_buffer, field);
          switch (value.kind()) {
            case ValueKind::U64:
              segment_writer_impl::append_u64_term(term_buffer, value.as_u64());
              break;
            case ValueKind::I64:
              segment_writer_impl::append_u64_term(term_buffer, i64_to_u64(value.as_i64()));
              break;
            case ValueKind::F64:
              segment_writer_impl::append_u64_term(term_buffer, f64_to_u64(value.as_f64()));
              break;
            case ValueKind::Bool:
              segment_writer_impl::append_u64_term(term_buffer, value.as_bool() ? 1 : 0);
              break;
            case ValueKind::Date:
              segment_writer_impl::append_u64_term(term_buffer, segment_writer_impl::date_term_value(value.as_date().nanos));
              break;
            case ValueKind::Bytes: {
              const auto bytes = value.as_bytes();
              term_buffer.insert(term_buffer.end(), bytes.begin(), bytes.end());
              break;
            }
            case ValueKind::IpAddr: {
              const auto& ip = value.as_ip_addr();
              term_buffer.insert(term_buffer.end(), ip.begin(), ip.end());
              break;
            }
            default:
              break;
          }
          // Non-text terms all sit at position 0; the norm counts values, not tokens.
          writer.subscribe(doc, 0, term_buffer, ctx);
          ++norm;
        }
        segment_writer_impl::set_field(term_buffer, field);
        break;
    }
    const FieldTypeKind kind = entry.field_type.kind();
    // Only text and scalar fields get norms, and only when the field has field norms enabled.
    if (kind != FieldTypeKind::Facet && kind != FieldTypeKind::JsonObject && entry.has_fieldnorms()) {
      fieldnorms.record(doc, field, norm);
    }
  }
  return {};
}

// The term is laid out as field id (4 bytes), path id (4 bytes, big-endian), a type byte, then the
// value. A number therefore makes a 17-byte term.
void SegmentWriter::State::subscribe_json_leaf(std::uint32_t doc, char type, std::span<const std::uint8_t> value_bytes,
                                               PostingsWriter& writer) {
  // Path ids are assigned in ctx the first time a path is seen and shared by every document in the
  // segment.
  const std::uint32_t path_id = ctx.path_to_unordered_id.get_or_insert(json_path.as_str());
  term_buffer.resize(4);
  append_u32_be(term_buffer, path_id);
  term_buffer.push_back(static_cast<std::uint8_t>(type));
  term_buffer.insert(term_buffer.end(), value_bytes.begin(), value_bytes.end());
  writer.subscribe(doc, 0, term_buffer, ctx);
}

// Object keys extend the path, while array elements keep the path of their parent, so [1, 2] under
// "a" gives two terms at path "a".
void SegmentWriter::State::index_json_value(std::uint32_t doc, const ValueRef& value, PostingsWriter& writer,
                                            TextAnalyzer& analyzer) {
  std::uint8_t be[8];
  switch (value.kind()) {
    case ValueKind::Object: {
      ObjectIter it = value.object_iter();
      while (auto entry = it.next()) {
        // A key holding 0x00 would break the end-of-path byte of the term.
        if (entry->first.find('\0') != std::string_view::npos) continue;
        json_path.push(entry->first);
        index_json_value(doc, entry->second, writer, analyzer);
        json_path.pop();
      }
      return;
    }
    case ValueKind::Array: {
      ArrayIter it = value.array_iter();
      while (auto element = it.next()) index_json_value(doc, *element, writer, analyzer);
      return;
    }
    case ValueKind::U64:
    case ValueKind::I64:
    case ValueKind::F64:
      // NaN and the infinities produce no term.
      if (const auto number = segment_writer_impl::json_number_term(value)) {
        put_u64_be(be, number->second);
        subscribe_json_leaf(doc, number->first, be, writer);
      }
      return;
    case ValueKind::Date:
      put_u64_be(be, segment_writer_impl::date_term_value(value.as_date().nanos));
      subscribe_json_leaf(doc, 'd', be, writer);
      return;
    case ValueKind::Bool:
      put_u64_be(be, value.as_bool() ? 1 : 0);
      subscribe_json_leaf(doc, 'o', be, writer);
      return;
    case ValueKind::Str: {
      // The string term ends at the 's' byte; index_text appends each token after it.
      const std::uint32_t path_id = ctx.path_to_unordered_id.get_or_insert(json_path.as_str());
      term_buffer.resize(4);
      append_u32_be(term_buffer, path_id);
      term_buffer.push_back('s');
      // The position belongs to the path, so the same path in several values or array elements
      // continues one position count.
      IndexingPosition& position = json_positions[path_id];
      auto stream = analyzer.token_stream(value.as_str());
      writer.index_text(doc, *stream, term_buffer, ctx, position);
      stream.reset();
      analyzer.release_buffers_after(value.as_str().size());
      return;
    }
    // Not indexed inside JSON (values parsed from JSON text never have
    // these kinds).
    case ValueKind::Null:
    case ValueKind::Facet:
    case ValueKind::Bytes:
    case ValueKind::IpAddr:
    case ValueKind::PreTokStr:
      return;
  }
}

std::uint64_t SegmentWriter::mem_usage() const {
  const State& s = *state_;
  std::uint64_t total = s.ctx.mem_usage() + s.fieldnorms.mem_usage() + s.fast_fields->mem_usage() +
                        s.serializer->store_writer().mem_usage();
  // Beyond the arenas: what else grows with the documents, so that a
  // document with a great many JSON paths or values cannot grow the writer
  // past its budget unseen.
  total += s.ctx.path_map_mem_usage();
  total += s.opstamps.capacity() * sizeof(Opstamp) + s.term_buffer.capacity();
  // Each map entry is estimated as the value, a 4-byte key and two pointers, plus one pointer per
  // bucket; with 8-byte pointers that is sizeof(IndexingPosition) + 20 per entry.
  total += s.json_positions.size() * (sizeof(IndexingPosition) + 4 + 2 * sizeof(void*)) +
           s.json_positions.bucket_count() * sizeof(void*);
  return total;
}

std::uint32_t SegmentWriter::max_doc() const { return state_->max_doc; }

EngineResult<std::vector<Opstamp>> SegmentWriter::finalize() && {
  State& s = *state_;
  // The norms are brought up to max_doc before they are written.
  s.fieldnorms.fill_up_to_max_doc(s.max_doc);
  orvel::base::log_debug(segment_writer_impl::kSegmentWriterLog, "remap-and-write");
  auto norms_file = s.serializer->extract_fieldnorms_serializer();
  ORVEL_CHECK(norms_file.has_value());
  if (auto r = std::move(s.fieldnorms).serialize(std::move(*norms_file)); !r) {
    return std::unexpected(wrap_io_error(r.error()));
  }
  // The norms are read back from the file just written, because serialize_postings takes fieldnorm
  // readers; they must therefore be written first.
  auto norms_slice = s.segment.open_read(SegmentComponent::FieldNorms);
  if (!norms_slice) return std::unexpected(EngineError(norms_slice.error()));
  auto norms = open_fieldnorm_readers(*norms_slice);
  if (!norms) return std::unexpected(norms.error());
  if (auto r = serialize_postings(s.ctx, s.segment.schema(), s.postings_writers, *norms, s.max_doc,
                                  s.serializer->postings_serializer());
      !r) {
    return std::unexpected(r.error());
  }
  orvel::base::log_debug(segment_writer_impl::kSegmentWriterLog, "fastfield-serialize");
  if (auto r = std::move(*s.fast_fields).serialize(s.serializer->fast_field_write()); !r) {
    return std::unexpected(wrap_io_error(r.error()));
  }
  orvel::base::log_debug(segment_writer_impl::kSegmentWriterLog, "serializer-close");
  if (auto r = std::move(*s.serializer).close(); !r) return std::unexpected(r.error());
  // Opstamps were pushed in add order, which is document-id order.
  return std::move(s.opstamps);
}

}  // namespace sorvik
