/*
 * Converts a schema to and from its JSON array form, with one object per field holding a name, a
 * type tag and an options object whose keys depend on the field kind. Writing goes from
 * schema_to_json to field_entry_to_json, then to the OptionsToJson visitor over the options
 * variant. Reading goes from schema_from_json to field_entry_from_json, then to read_options,
 * which picks the options layout from the kind already decoded and fills flags through take_bool,
 * read_indexing and read_fast. Every reader returns the first error it meets as std::unexpected.
 * Required flags are checked only after every present value was read, so a badly typed value is
 * reported before a missing one.
 */
#include "search/src/schema/schema_json.h"

namespace sorvik {

using orvel::base::JsonArray;
using orvel::base::JsonObject;
using orvel::base::JsonValue;

// Returns early from the enclosing reader with the error of a failed result. The result variable
// lives only inside the if, so the macro can be used many times in one scope.
#define SORVIK_TRY(expr) \
  if (auto try_result_ = (expr); !try_result_) return std::unexpected(try_result_.error())

namespace {

// Indexed by the numeric value of RecordOption, so this order must match the enum and the list
// read_indexing passes to json_variant. A record written from index 1 as "freq" reads back as
// index 1.
constexpr std::string_view kRecordNames[] = {"basic", "freq", "position"};
// The same rule holds for DatePrecision: this order must match the enum and the list in the Date
// case of read_options.
constexpr std::string_view kPrecisionNames[] = {"seconds", "milliseconds", "microseconds", "nanoseconds"};

JsonValue indexing_to_json(const TextFieldIndexing& i) {
  return JsonObject{{"record", std::string(kRecordNames[static_cast<int>(i.record)])},
                    {"fieldnorms", i.fieldnorms},
                    {"tokenizer", i.tokenizer}};
}

// A tokenizer name takes precedence over the enabled flag, giving {"with_tokenizer": name};
// otherwise the field is a bare boolean. read_fast accepts exactly these two shapes.
JsonValue fast_to_json(const FastFieldTextOptions& f) {
  if (f.with_tokenizer) return JsonObject{{"with_tokenizer", *f.with_tokenizer}};
  return f.enabled;
}

// Each overload writes keys in the order the header lists. read_options looks keys up by name, so
// the order affects only the written text.
struct OptionsToJson {
  JsonValue operator()(const TextOptions& o) const {
    JsonObject out;
    // Indexing is omitted when unset, and read_indexing turns that back into an empty optional.
    if (o.indexing) out.emplace_back("indexing", indexing_to_json(*o.indexing));
    out.emplace_back("stored", o.stored);
    out.emplace_back("fast", fast_to_json(o.fast));
    // Coerce is written only when true; the reader defaults an absent coerce to false, so the
    // value survives a round trip.
    if (o.coerce) out.emplace_back("coerce", true);
    return out;
  }
  JsonValue operator()(const NumericOptions& o) const {
    JsonObject out{{"indexed", o.indexed}, {"fieldnorms", o.fieldnorms}, {"fast", o.fast}, {"stored", o.stored}};
    if (o.coerce) out.emplace_back("coerce", true);
    return out;
  }
  JsonValue operator()(const DateOptions& o) const {
    return JsonObject{{"indexed", o.indexed},
                      {"fieldnorms", o.fieldnorms},
                      {"fast", o.fast},
                      {"stored", o.stored},
                      {"precision", std::string(kPrecisionNames[static_cast<int>(o.precision)])}};
  }
  JsonValue operator()(const FacetOptions& o) const { return JsonObject{{"stored", o.stored}}; }
  JsonValue operator()(const BytesOptions& o) const {
    return JsonObject{{"indexed", o.indexed}, {"fieldnorms", o.fieldnorms}, {"fast", o.fast}, {"stored", o.stored}};
  }
  JsonValue operator()(const JsonObjectOptions& o) const {
    return JsonObject{{"stored", o.stored},
                      {"indexing", o.indexing ? indexing_to_json(*o.indexing) : JsonValue(nullptr)},
                      {"fast", fast_to_json(o.fast)},
                      {"expand_dots_enabled", o.expand_dots_enabled}};
  }
  JsonValue operator()(const IpAddrOptions& o) const {
    return JsonObject{{"fast", o.fast}, {"stored", o.stored}, {"indexed", o.indexed}, {"fieldnorms", o.fieldnorms}};
  }
};

// Reads a flag when present; null counts as absent only where allowed.
JsonRead<void> take_bool(const JsonRecord& rec, std::string_view key, std::optional<bool>& out,
                         bool null_is_absent = false) {
  const JsonValue* v = null_is_absent ? rec.get_non_null(key) : rec.get(key);
  // An absent key leaves out empty; callers later turn that into a default or a missing-field
  // error.
  if (!v) return {};
  auto b = json_bool(*v);
  if (!b) return std::unexpected(b.error());
  out = *b;
  return {};
}

// The error points at the enclosing record, because an absent key has no value of its own.
std::unexpected<JsonReadError> missing(std::string_view key, const JsonValue& record) {
  return json_error("missing field `" + std::string(key) + "`", record);
}

// Checks required flags in the given order after every present value was read.
JsonRead<void> require_all(const JsonValue& record,
                           std::initializer_list<std::pair<std::string_view, const std::optional<bool>*>> flags) {
  // Stops at the first empty flag, so with several missing, the one listed first is reported. For
  // bytes lacking both indexed and fast, the error names `indexed`.
  for (const auto& [key, value] : flags) {
    if (!value->has_value()) return missing(key, record);
  }
  return {};
}

JsonRead<std::optional<TextFieldIndexing>> read_indexing(const JsonRecord& parent) {
  // get_non_null makes "indexing": null and an absent indexing key both mean not indexed.
  const JsonValue* v = parent.get_non_null("indexing");
  if (!v) return std::optional<TextFieldIndexing>();
  auto rec = JsonRecord::read(*v, "struct TextFieldIndexing", {"record", "fieldnorms", "tokenizer"});
  if (!rec) return std::unexpected(rec.error());
  TextFieldIndexing out;
  // A missing record or tokenizer keeps the default from TextFieldIndexing's own initializer.
  if (const JsonValue* r = rec->get("record")) {
    auto idx = json_variant(*r, {"basic", "freq", "position"});
    if (!idx) return std::unexpected(idx.error());
    out.record = static_cast<RecordOption>(*idx);
  }
  std::optional<bool> fieldnorms;
  SORVIK_TRY(take_bool(*rec, "fieldnorms", fieldnorms));
  // Defaults to true when absent; a null is not skipped here.
  out.fieldnorms = fieldnorms.value_or(true);
  if (const JsonValue* t = rec->get("tokenizer")) {
    auto s = json_string(*t);
    if (!s) return std::unexpected(s.error());
    out.tokenizer = std::move(*s);
  }
  return std::optional<TextFieldIndexing>(std::move(out));
}

JsonRead<FastFieldTextOptions> read_fast(const JsonValue& v) {
  if (v.is_bool()) return FastFieldTextOptions::is_enabled(v.as_bool());
  if (v.is_object()) {
    const JsonValue* name = nullptr;
    // Counts with_tokenizer keys so that an object holding it twice is refused; other keys are
    // passed over.
    int seen = 0;
    for (const auto& [key, member] : v.as_object()) {
      if (key == "with_tokenizer") {
        ++seen;
        name = &member;
      }
    }
    // name is non-null whenever seen is 1, so the count check guards the dereference.
    if (seen == 1 && name->is_string()) return FastFieldTextOptions::enabled_with_tokenizer(name->as_string());
  }
  // Any other shape falls to this one error, including a number, null, or a non-string tokenizer.
  return json_error("data did not match any variant of untagged enum FastFieldTextOptions", v);
}

// Each case reads its present flags first and only then enforces the required ones.
JsonRead<FieldType> read_options(FieldTypeKind kind, const JsonValue& v) {
  switch (kind) {
    case FieldTypeKind::Str: {
      auto rec = JsonRecord::read(v, "struct TextOptions", {"indexing", "stored", "fast", "coerce"});
      if (!rec) return std::unexpected(rec.error());
      TextOptions o;
      auto indexing = read_indexing(*rec);
      if (!indexing) return std::unexpected(indexing.error());
      o.indexing = std::move(*indexing);
      std::optional<bool> stored, coerce;
      SORVIK_TRY(take_bool(*rec, "stored", stored));
      if (const JsonValue* f = rec->get("fast")) {
        auto fast = read_fast(*f);
        if (!fast) return std::unexpected(fast.error());
        o.fast = std::move(*fast);
      }
      SORVIK_TRY(take_bool(*rec, "coerce", coerce));
      // Text options need no key: stored and coerce default to false, fast keeps the TextOptions
      // default, and indexing stays empty.
      o.stored = stored.value_or(false);
      o.coerce = coerce.value_or(false);
      return FieldType::text(std::move(o));
    }
    case FieldTypeKind::U64:
    case FieldTypeKind::I64:
    case FieldTypeKind::F64:
    case FieldTypeKind::Bool: {
      // One layout serves all four numeric-like kinds; only the factory call at the end differs.
      auto rec = JsonRecord::read(v, "struct NumericOptionsDeser", {"indexed", "fieldnorms", "fast", "stored", "coerce"});
      if (!rec) return std::unexpected(rec.error());
      std::optional<bool> indexed, fieldnorms, fast, stored, coerce;
      SORVIK_TRY(take_bool(*rec, "indexed", indexed));
      // Only fieldnorms treats null as absent, because its default depends on indexed.
      SORVIK_TRY(take_bool(*rec, "fieldnorms", fieldnorms, true));
      SORVIK_TRY(take_bool(*rec, "fast", fast));
      SORVIK_TRY(take_bool(*rec, "stored", stored));
      SORVIK_TRY(take_bool(*rec, "coerce", coerce));
      // Only indexed and stored are required; after this call both hold values, which the
      // dereferences below rely on.
      SORVIK_TRY(require_all(v, {{"indexed", &indexed}, {"stored", &stored}}));
      // For example, {"indexed": true, "stored": false} gives fieldnorms true (copied from
      // indexed), with fast and coerce false.
      NumericOptions o{*indexed, fieldnorms.value_or(*indexed), fast.value_or(false), *stored, coerce.value_or(false)};
      if (kind == FieldTypeKind::U64) return FieldType::u64(o);
      if (kind == FieldTypeKind::I64) return FieldType::i64(o);
      if (kind == FieldTypeKind::F64) return FieldType::f64(o);
      return FieldType::boolean(o);
    }
    case FieldTypeKind::Date: {
      auto rec = JsonRecord::read(v, "struct DateOptions", {"indexed", "fieldnorms", "fast", "stored", "precision"});
      if (!rec) return std::unexpected(rec.error());
      std::optional<bool> indexed, fieldnorms, fast, stored;
      SORVIK_TRY(take_bool(*rec, "indexed", indexed));
      // Unlike numeric options, a date's fieldnorms is required, and a null is not read as absent.
      SORVIK_TRY(take_bool(*rec, "fieldnorms", fieldnorms));
      SORVIK_TRY(take_bool(*rec, "fast", fast));
      SORVIK_TRY(take_bool(*rec, "stored", stored));
      // An absent precision means whole seconds.
      DatePrecision precision = DatePrecision::Seconds;
      if (const JsonValue* p = rec->get("precision")) {
        auto idx = json_variant(*p, {"seconds", "milliseconds", "microseconds", "nanoseconds"});
        if (!idx) return std::unexpected(idx.error());
        precision = static_cast<DatePrecision>(*idx);
      }
      // Fast may be left out and defaults to false; the other three flags are required in this
      // order.
      SORVIK_TRY(require_all(v, {{"indexed", &indexed}, {"fieldnorms", &fieldnorms}, {"stored", &stored}}));
      return FieldType::date(DateOptions{*indexed, *fieldnorms, fast.value_or(false), *stored, precision});
    }
    case FieldTypeKind::Facet: {
      auto rec = JsonRecord::read(v, "struct FacetOptions", {"stored"});
      if (!rec) return std::unexpected(rec.error());
      std::optional<bool> stored;
      SORVIK_TRY(take_bool(*rec, "stored", stored));
      SORVIK_TRY(require_all(v, {{"stored", &stored}}));
      return FieldType::facet(FacetOptions{*stored});
    }
    case FieldTypeKind::Bytes: {
      auto rec = JsonRecord::read(v, "struct BytesOptionsDeser", {"indexed", "fieldnorms", "fast", "stored"});
      if (!rec) return std::unexpected(rec.error());
      std::optional<bool> indexed, fieldnorms, fast, stored;
      SORVIK_TRY(take_bool(*rec, "indexed", indexed));
      SORVIK_TRY(take_bool(*rec, "fieldnorms", fieldnorms, true));
      SORVIK_TRY(take_bool(*rec, "fast", fast));
      SORVIK_TRY(take_bool(*rec, "stored", stored));
      // Bytes also require fast, while fieldnorms may be absent or null and then copies indexed.
      SORVIK_TRY(require_all(v, {{"indexed", &indexed}, {"fast", &fast}, {"stored", &stored}}));
      return FieldType::bytes(BytesOptions{*indexed, fieldnorms.value_or(*indexed), *fast, *stored});
    }
    case FieldTypeKind::JsonObject: {
      auto rec = JsonRecord::read(v, "struct JsonObjectOptions", {"stored", "indexing", "fast", "expand_dots_enabled"});
      if (!rec) return std::unexpected(rec.error());
      std::optional<bool> stored, expand;
      SORVIK_TRY(take_bool(*rec, "stored", stored));
      auto indexing = read_indexing(*rec);
      if (!indexing) return std::unexpected(indexing.error());
      std::optional<FastFieldTextOptions> fast;
      if (const JsonValue* f = rec->get("fast")) {
        auto parsed = read_fast(*f);
        if (!parsed) return std::unexpected(parsed.error());
        fast = std::move(*parsed);
      }
      SORVIK_TRY(take_bool(*rec, "expand_dots_enabled", expand));
      // Stored is checked before fast. Indexing may be absent or null, and expand_dots_enabled
      // defaults to false.
      if (!stored) return missing("stored", v);
      if (!fast) return missing("fast", v);
      return FieldType::json_object(
          JsonObjectOptions{*stored, std::move(*indexing), std::move(*fast), expand.value_or(false)});
    }
    // Only this case reaches the code after the switch, along with any value outside the
    // enumerators.
    case FieldTypeKind::IpAddr: break;
  }
  auto rec = JsonRecord::read(v, "struct IpAddrOptions", {"fast", "stored", "indexed", "fieldnorms"});
  if (!rec) return std::unexpected(rec.error());
  std::optional<bool> fast, stored, indexed, fieldnorms;
  SORVIK_TRY(take_bool(*rec, "fast", fast));
  SORVIK_TRY(take_bool(*rec, "stored", stored));
  SORVIK_TRY(take_bool(*rec, "indexed", indexed));
  SORVIK_TRY(take_bool(*rec, "fieldnorms", fieldnorms));
  // All four IP flags are required with no defaults and are checked in written order.
  SORVIK_TRY(require_all(v, {{"fast", &fast}, {"stored", &stored}, {"indexed", &indexed}, {"fieldnorms", &fieldnorms}}));
  return FieldType::ip_addr(IpAddrOptions{*fast, *stored, *indexed, *fieldnorms});
}

}  // namespace

JsonValue field_entry_to_json(const FieldEntry& entry) {
  // The tag from field_type_tag must appear in the list field_entry_from_json passes to
  // json_variant for the kind to round-trip.
  return JsonObject{{"name", entry.name},
                    {"type", std::string(field_type_tag(entry.field_type.kind()))},
                    {"options", std::visit(OptionsToJson{}, entry.field_type.options())}};
}

JsonValue schema_to_json(const Schema& schema) {
  JsonArray out;
  // Entries are written in the order Schema::fields returns them, which is the order
  // schema_from_json adds them back.
  for (const auto& e : schema.fields()) out.push_back(field_entry_to_json(e));
  return out;
}

JsonRead<FieldEntry> field_entry_from_json(const JsonValue& value) {
  auto rec = JsonRecord::read(value, "struct FieldEntry", {"name", "type", "options"});
  if (!rec) return std::unexpected(rec.error());
  std::optional<std::string> name;
  // Name and type are both read before either is required, so a badly typed type is reported even
  // when name is missing.
  if (const JsonValue* n = rec->get("name")) {
    auto s = json_string(*n);
    if (!s) return std::unexpected(s.error());
    name = std::move(*s);
  }
  std::optional<FieldTypeKind> kind;
  if (const JsonValue* t = rec->get("type")) {
    // The index is cast straight to FieldTypeKind, so this list must keep the enum's order; "bool"
    // is index 4.
    auto idx = json_variant(*t, {"text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", "json_object", "ip_addr"});
    if (!idx) return std::unexpected(idx.error());
    kind = static_cast<FieldTypeKind>(*idx);
  }
  if (!name) return missing("name", value);
  if (!kind) return missing("type", value);
  // Options are read last because their layout depends on the kind.
  const JsonValue* options = rec->get("options");
  if (!options) return missing("options", value);
  auto type = read_options(*kind, *options);
  if (!type) return std::unexpected(type.error());
  return FieldEntry{std::move(*name), std::move(*type)};
}

JsonRead<Schema> schema_from_json(const JsonValue& value) {
  // A non-array is rejected before any entry is read, and the message includes the value's own
  // description.
  if (!value.is_array()) return json_error("invalid type: " + value.describe() + ", expected struct Schema", value);
  SchemaBuilder builder;
  for (const auto& item : value.as_array()) {
    auto entry = field_entry_from_json(item);
    // The first bad entry ends the read, and no partial schema is returned.
    if (!entry) return std::unexpected(entry.error());
    // A repeated name would make the schema ambiguous: refuse the metadata.
    if (builder.contains(entry->name)) return json_error("Field already exists in schema " + entry->name, item);
    builder.add_field_entry(std::move(*entry));
  }
  return std::move(builder).build();
}

}  // namespace sorvik
