/*
 * Implements the schema types: debug text for field types, name tables indexed by kind code,
 * option queries on field entries, and the builder that freezes fields into a shared Schema. The
 * option queries dispatch on which alternative of the options variant a field holds. The builder
 * gives each entry its position as its Field and records it in a name map; build moves both into
 * an Inner that every copy of the Schema shares. Lookups by name, including dotted JSON paths,
 * read that map.
 */
#include "search/src/schema/schema.h"

#include "base/panic.h"
#include "search/common/debug_text.h"

namespace sorvik {

namespace {

std::string b(bool v) { return v ? "true" : "false"; }

// The last enumerator breaks out of the switch, so the return after it covers that enumerator and
// any value outside the enum.
const char* record_name(RecordOption r) {
  switch (r) {
    case RecordOption::Basic: return "Basic";
    case RecordOption::WithFreqs: return "WithFreqs";
    case RecordOption::WithFreqsAndPositions: break;
  }
  return "WithFreqsAndPositions";
}

const char* precision_name(DatePrecision p) {
  switch (p) {
    case DatePrecision::Seconds: return "Seconds";
    case DatePrecision::Milliseconds: return "Milliseconds";
    case DatePrecision::Microseconds: return "Microseconds";
    case DatePrecision::Nanoseconds: break;
  }
  return "Nanoseconds";
}

// Prints "None" or "Some(TextFieldIndexing { ... })" with the tokenizer name quoted.
std::string debug_indexing(const std::optional<TextFieldIndexing>& i) {
  if (!i) return "None";
  return std::string("Some(TextFieldIndexing { record: ") + record_name(i->record) +
         ", fieldnorms: " + b(i->fieldnorms) + ", tokenizer: TokenizerName(" + debug_quote(i->tokenizer) + ") })";
}

std::string debug_fast(const FastFieldTextOptions& f) {
  // A tokenizer name takes precedence over the enabled flag.
  if (f.with_tokenizer) return "EnabledWithTokenizer { with_tokenizer: TokenizerName(" + debug_quote(*f.with_tokenizer) + ") }";
  return "IsEnabled(" + b(f.enabled) + ")";
}

// A visitor with one overload per options alternative. The four numeric kinds share
// NumericOptions, so the kind name comes from kind_debug_name instead.
struct OptionsDebug {
  std::string operator()(const TextOptions& o) const {
    return "TextOptions { indexing: " + debug_indexing(o.indexing) + ", stored: " + b(o.stored) +
           ", fast: " + debug_fast(o.fast) + ", coerce: " + b(o.coerce) + " }";
  }
  std::string operator()(const NumericOptions& o) const {
    return "NumericOptions { indexed: " + b(o.indexed) + ", fieldnorms: " + b(o.fieldnorms) + ", fast: " +
           b(o.fast) + ", stored: " + b(o.stored) + ", coerce: " + b(o.coerce) + " }";
  }
  std::string operator()(const DateOptions& o) const {
    return "DateOptions { indexed: " + b(o.indexed) + ", fieldnorms: " + b(o.fieldnorms) + ", fast: " +
           b(o.fast) + ", stored: " + b(o.stored) + ", precision: " + precision_name(o.precision) + " }";
  }
  std::string operator()(const FacetOptions& o) const { return "FacetOptions { stored: " + b(o.stored) + " }"; }
  std::string operator()(const BytesOptions& o) const {
    return "BytesOptions { indexed: " + b(o.indexed) + ", fieldnorms: " + b(o.fieldnorms) + ", fast: " +
           b(o.fast) + ", stored: " + b(o.stored) + " }";
  }
  std::string operator()(const JsonObjectOptions& o) const {
    return "JsonObjectOptions { stored: " + b(o.stored) + ", indexing: " + debug_indexing(o.indexing) +
           ", fast: " + debug_fast(o.fast) + ", expand_dots_enabled: " + b(o.expand_dots_enabled) + " }";
  }
  // Members print in IpAddrOptions' own declaration order.
  std::string operator()(const IpAddrOptions& o) const {
    return "IpAddrOptions { fast: " + b(o.fast) + ", stored: " + b(o.stored) + ", indexed: " + b(o.indexed) +
           ", fieldnorms: " + b(o.fieldnorms) + " }";
  }
};

const char* kind_debug_name(FieldTypeKind k) {
  // Indexed by kind code, so the entries must follow the FieldTypeKind order.
  static constexpr const char* kNames[] = {"Str",   "U64",   "I64",   "F64",        "Bool",
                                           "Date",  "Facet", "Bytes", "JsonObject", "IpAddr"};
  return kNames[static_cast<int>(k)];
}

// Removes the escaping backslashes of a path segment.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash is dropped and the byte after it kept; a trailing backslash stays: "a\.b" gives
    // "a.b".
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::string_view value_type_name(ValueType type) {
  // In the same order as ValueType; the JSON object kind is named "Json" here, not "JsonObject".
  static constexpr std::string_view kNames[] = {"Str",   "U64",   "I64",   "F64",  "Bool",
                                                "Date",  "Facet", "Bytes", "Json", "IpAddr"};
  return kNames[static_cast<int>(type)];
}

// Relies on ValueType and FieldTypeKind listing their enumerators in the same order.
ValueType value_type_of(FieldTypeKind kind) { return static_cast<ValueType>(kind); }

std::string FieldType::debug() const {
  return std::string(kind_debug_name(kind_)) + "(" + std::visit(OptionsDebug{}, options_) + ")";
}

std::string_view field_type_tag(FieldTypeKind kind) {
  // Indexed by kind code in FieldTypeKind order.
  static constexpr std::string_view kTags[] = {"text", "u64",   "i64",   "f64",         "bool",
                                               "date", "facet", "bytes", "json_object", "ip_addr"};
  return kTags[static_cast<int>(kind)];
}

// Fieldnorms count only on an indexed field: a set fieldnorms flag without indexing reports false.
bool FieldEntry::has_fieldnorms() const {
  const auto& o = field_type.options();
  if (const auto* t = std::get_if<TextOptions>(&o)) return t->indexing && t->indexing->fieldnorms;
  if (const auto* n = std::get_if<NumericOptions>(&o)) return n->indexed && n->fieldnorms;
  if (const auto* d = std::get_if<DateOptions>(&o)) return d->indexed && d->fieldnorms;
  if (const auto* by = std::get_if<BytesOptions>(&o)) return by->indexed && by->fieldnorms;
  if (const auto* ip = std::get_if<IpAddrOptions>(&o)) return ip->indexed && ip->fieldnorms;
  return false;  // facets and JSON objects
}

// Facets are always fast. IpAddrOptions is the only alternative left at the end, so the std::get
// there always matches.
bool FieldEntry::is_fast() const {
  const auto& o = field_type.options();
  if (const auto* t = std::get_if<TextOptions>(&o)) return t->fast.is_fast();
  if (const auto* j = std::get_if<JsonObjectOptions>(&o)) return j->fast.is_fast();
  if (std::holds_alternative<FacetOptions>(o)) return true;
  if (const auto* n = std::get_if<NumericOptions>(&o)) return n->fast;
  if (const auto* d = std::get_if<DateOptions>(&o)) return d->fast;
  if (const auto* by = std::get_if<BytesOptions>(&o)) return by->fast;
  return std::get<IpAddrOptions>(o).fast;
}

bool FieldEntry::is_stored() const {
  // Every options alternative has a stored member, so one generic lambda serves all kinds.
  return std::visit([](const auto& opts) { return opts.stored; }, field_type.options());
}

bool FieldEntry::is_indexed() const {
  const auto& o = field_type.options();
  if (const auto* t = std::get_if<TextOptions>(&o)) return t->indexing.has_value();
  if (const auto* j = std::get_if<JsonObjectOptions>(&o)) return j->indexing.has_value();
  if (std::holds_alternative<FacetOptions>(o)) return true;
  if (const auto* n = std::get_if<NumericOptions>(&o)) return n->indexed;
  if (const auto* d = std::get_if<DateOptions>(&o)) return d->indexed;
  if (const auto* by = std::get_if<BytesOptions>(&o)) return by->indexed;
  return std::get<IpAddrOptions>(o).indexed;
}

std::optional<RecordOption> FieldEntry::index_record_option() const {
  const auto& o = field_type.options();
  if (const auto* t = std::get_if<TextOptions>(&o)) {
    if (!t->indexing) return std::nullopt;
    return t->indexing->record;
  }
  if (const auto* j = std::get_if<JsonObjectOptions>(&o)) {
    if (!j->indexing) return std::nullopt;
    return j->indexing->record;
  }
  // Kinds other than text and JSON report Basic whether or not they are indexed.
  return RecordOption::Basic;
}

Field SchemaBuilder::add_field_entry(FieldEntry entry) {
  // Checked before the entry is added to either container.
  if (contains(entry.name)) orvel::base::panic("Field already exists in schema " + entry.name);
  // The id is the entry's position in fields_, which build keeps, so the id stays valid in the
  // built schema.
  const Field field{static_cast<std::uint32_t>(fields_.size())};
  fields_map_.emplace(entry.name, field);
  fields_.push_back(std::move(entry));
  return field;
}

// Rvalue-qualified: called as std::move(builder).build(), it moves the fields and the name map
// into a new Inner instead of copying them.
Schema SchemaBuilder::build() && {
  auto inner = std::make_shared<Schema::Inner>();
  inner->fields = std::move(fields_);
  inner->fields_map = std::move(fields_map_);
  return Schema(std::move(inner));
}

const FieldEntry& Schema::get_field_entry(Field field) const {
  // An id outside the field list fails the check instead of reading out of bounds.
  ORVEL_CHECK(field.id < inner_->fields.size());
  return inner_->fields[field.id];
}

std::optional<Field> Schema::lookup(std::string_view name) const {
  // The map is keyed by std::string, so the view is copied for the lookup.
  auto it = inner_->fields_map.find(std::string(name));
  if (it == inner_->fields_map.end()) return std::nullopt;
  return it->second;
}

EngineResult<Field> Schema::field_by_name(std::string_view name) const {
  if (auto f = lookup(name)) return *f;
  return std::unexpected(EngineError::field_not_found(std::string(name)));
}

std::optional<std::pair<Field, std::string>> Schema::find_field_with_path(std::string_view path) const {
  // An exact field name wins first, with an empty rest.
  if (auto f = lookup(path)) return std::make_pair(*f, std::string());
  std::vector<std::size_t> dots;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A trailing backslash steps past the end and ends the loop.
    if (path[i] == '\\') {
      ++i;  // the escaped byte is never a separator
    } else if (path[i] == '.') {
      dots.push_back(i);
    }
  }
  // Dots are tried from last to first so the longest head wins: for "a.b.c" with fields "a" and
  // "a.b", "a.b" is found with rest "c".
  for (auto it = dots.rbegin(); it != dots.rend(); ++it) {
    const std::string_view head = path.substr(0, *it);
    // The rest is returned with its escapes still in place.
    const std::string rest(path.substr(*it + 1));
    if (auto f = lookup(head)) return std::make_pair(*f, rest);
    // The head's own unescaped dots join its unescaped segments.
    std::string joined;
    // Example: for "x\.y.z" the only unescaped dot is at 4; the raw head "x\.y" is tried first,
    // then the joined form "x.y", each with rest "z".
    std::size_t segment_start = 0;
    for (std::size_t d : dots) {
      if (d >= *it) break;
      joined += unescape(head.substr(segment_start, d - segment_start));
      joined.push_back('.');
      segment_start = d + 1;
    }
    joined += unescape(head.substr(segment_start));
    if (auto f = lookup(joined)) return std::make_pair(*f, rest);
  }
  // Nothing when no head at any unescaped dot names a field.
  return std::nullopt;
}

bool field_entries_equal(const Schema& a, const Schema& b) {
  // The same shared Inner skips the comparison; otherwise the entries compare name and type in
  // order.
  return a.inner_ == b.inner_ || a.inner_->fields == b.inner_->fields;
}

}  // namespace sorvik
