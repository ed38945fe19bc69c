/*
 * Writes the compact pre-tokenized JSON by hand and reads it back through JsonRecord. The writer
 * emits members in the fixed order the header gives. The reader parses the text once, reads the
 * outer record, then passes each element of the tokens array to read_token. A failure at any step
 * makes the whole result nothing.
 */
#include "search/src/schema/pre_tokenized.h"

#include "base/json.h"
#include "search/common/json_record.h"

namespace sorvik {

using orvel::base::JsonValue;

namespace {

void append_member(std::string& out, std::string_view key, std::uint64_t value) {
  orvel::base::append_json_string(out, key);
  out.push_back(':');
  out += std::to_string(value);
}

std::optional<Token> read_token(const JsonValue& v) {
  // This key order is the member order of the sequence form, and it matches the order the writer
  // uses.
  auto rec = JsonRecord::read(v, "struct Token", {"offset_from", "offset_to", "position", "text", "position_length"},
                              RecordForm::ObjectOrSequence);
  if (!rec) return std::nullopt;
  Token token;
  // The four numeric members share one loop, through pointers into the token being built.
  const std::pair<std::string_view, std::uint64_t*> numbers[] = {
      {"offset_from", &token.offset_from},
      {"offset_to", &token.offset_to},
      {"position", &token.position},
      {"position_length", &token.position_length},
  };
  for (const auto& [key, slot] : numbers) {
    auto member = rec->require(key);
    if (!member) return std::nullopt;
    auto n = json_u64(**member);
    if (!n) return std::nullopt;
    *slot = *n;
  }
  auto text = rec->require("text");
  if (!text) return std::nullopt;
  auto s = json_string(**text);
  if (!s) return std::nullopt;
  token.text = std::move(*s);
  return token;
}

}  // namespace

void append_pre_tokenized_json(std::string& out, const PreTokenizedString& value) {
  out += "{\"text\":";
  orvel::base::append_json_string(out, value.text);
  out += ",\"tokens\":[";
  // A comma goes before every token but the first.
  for (std::size_t i = 0; i < value.tokens.size(); ++i) {
    const Token& t = value.tokens[i];
    if (i) out.push_back(',');
    out.push_back('{');
    append_member(out, "offset_from", t.offset_from);
    out.push_back(',');
    append_member(out, "offset_to", t.offset_to);
    out.push_back(',');
    append_member(out, "position", t.position);
    // The text member sits between position and position_length to keep the fixed order.
    out += ",\"text\":";
    orvel::base::append_json_string(out, t.text);
    out.push_back(',');
    append_member(out, "position_length", t.position_length);
    out.push_back('}');
  }
  out += "]}";
}

std::string pre_tokenized_to_json(const PreTokenizedString& value) {
  std::string out;
  out.reserve(128);
  append_pre_tokenized_json(out, value);
  return out;
}

std::optional<PreTokenizedString> pre_tokenized_from_json(std::string_view text) {
  auto parsed = parse_json_for_records(text);
  if (!parsed) return std::nullopt;
  auto rec = JsonRecord::read(*parsed, "struct PreTokenizedString", {"text", "tokens"},
                              RecordForm::ObjectOrSequence);
  if (!rec) return std::nullopt;
  auto text_member = rec->require("text");
  auto tokens_member = rec->require("tokens");
  // Both members are required, and tokens must be an array before anything is read.
  if (!text_member || !tokens_member || !(*tokens_member)->is_array()) return std::nullopt;
  auto s = json_string(**text_member);
  if (!s) return std::nullopt;
  PreTokenizedString out{std::move(*s), {}};
  for (const JsonValue& t : (*tokens_member)->as_array()) {
    auto token = read_token(t);
    // One malformed token rejects the whole string.
    if (!token) return std::nullopt;
    out.tokens.push_back(std::move(*token));
  }
  return out;
}

}  // namespace sorvik
