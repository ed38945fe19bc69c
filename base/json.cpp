/*
 * Reads JSON text into JsonValue and writes values back as text. Parser is a recursive descent
 * over a string_view, with an index and line tracking. Each parse step stores its error in err_
 * and returns false, so the first error travels up unchanged and parse_document hands it back.
 * parse_json requires the whole text to be one value, while parse_json_prefix reports how far it
 * read. Output comes compact, indented, or as an event line whose payload members are sorted by
 * key at every depth.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "base/text.h"

namespace orvel::base {

// Scans the members in order, so when a key occurs twice (duplicates allowed by the options) the
// first one wins; a non-object gives nullptr.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Floats go through append_json_number, so 1.0 reads as "floating point `1.0`"; strings are shown
// quoted and escaped.
std::string JsonValue::describe() const {
  switch (type()) {
    case JsonType::kNull: return "null";
    case JsonType::kBool: return as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonType::kU64: return "integer `" + std::to_string(as_u64()) + "`";
    case JsonType::kI64: return "integer `" + std::to_string(as_i64()) + "`";
    case JsonType::kF64: {
      std::string s = "floating point `";
      append_json_number(s, as_f64());
      return s + "`";
    }
    case JsonType::kString: {
      std::string s = "string ";
      append_json_string(s, as_string());
      return s;
    }
    case JsonType::kArray: return "a sequence";
    case JsonType::kObject: return "a map";
  }
  return "unknown";
}

std::string JsonError::to_string() const {
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

namespace {

class Parser {
 public:
  Parser(std::string_view text, const JsonParseOptions& options) : s_(text), opt_(options) {}

  // consumed is set right after the value, before any trailing whitespace; without allow_trailing,
  // only whitespace may follow.
  std::expected<JsonValue, JsonError> parse_document(bool allow_trailing, std::size_t* consumed) {
    skip_ws();
    JsonValue v;
    if (!parse_value(v, 0)) return std::unexpected(err_);
    if (consumed) *consumed = i_;
    if (!allow_trailing) {
      skip_ws();
      if (i_ < s_.size()) return fail("trailing characters");
    }
    return v;
  }

 private:
  std::string_view s_;
  const JsonParseOptions& opt_;
  // Byte offset of the next unread character.
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  // Offset where the current line begins. Only skip_ws moves it, which is enough because a raw
  // newline inside a string is refused.
  std::size_t line_start_ = 0;
  JsonError err_;

  // Columns count bytes from 1: offset 7 on a line that starts at offset 5 is column 3.
  JsonPos pos_at(std::size_t at) const {
    return JsonPos{line_, static_cast<std::uint32_t>(at - line_start_ + 1)};
  }
  // fail gives the error to the top level; set_err stores the error and returns false for the
  // recursive steps.
  std::unexpected<JsonError> fail(std::string msg) { return fail_at(std::move(msg), i_); }
  std::unexpected<JsonError> fail_at(std::string msg, std::size_t at) {
    err_ = JsonError{std::move(msg), pos_at(at)};
    return std::unexpected(err_);
  }
  bool set_err(std::string msg) { return set_err_at(std::move(msg), i_); }
  bool set_err_at(std::string msg, std::size_t at) {
    err_ = JsonError{std::move(msg), pos_at(at)};
    return false;
  }

  // Only the four JSON blanks are skipped. Any other byte, such as a form feed, stops the skip, so
  // a text that contains one is refused.
  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else {
        break;
      }
    }
  }

  // depth is the nesting of the enclosing container; a new array or object gets depth + 1 and
  // checks it against max_depth. The start position is taken before consuming and is attached only
  // on success.
  bool parse_value(JsonValue& out, std::size_t depth) {
    if (i_ >= s_.size()) return set_err("EOF while parsing a value");
    const JsonPos start = pos_at(i_);
    bool ok;
    switch (s_[i_]) {
      case 'n': ok = parse_literal("null", JsonValue(nullptr), out); break;
      case 't': ok = parse_literal("true", JsonValue(true), out); break;
      case 'f': ok = parse_literal("false", JsonValue(false), out); break;
      case '"': {
        std::string str;
        ok = parse_string(str);
        if (ok) out = JsonValue(std::move(str));
        break;
      }
      case '[': ok = parse_array(out, depth + 1); break;
      case '{': ok = parse_object(out, depth + 1); break;
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) {
          ok = parse_number(out);
        } else {
          ok = set_err("expected value");
        }
    }
    if (ok) out.set_pos(start);
    return ok;
  }

  // Compares byte by byte so that the error points at the first wrong byte; "nul" at the end of
  // the text reports EOF at the text's end.
  bool parse_literal(std::string_view word, JsonValue v, JsonValue& out) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (i_ + k >= s_.size()) return set_err_at("EOF while parsing a value", s_.size());
      if (s_[i_ + k] != word[k]) return set_err_at("expected value", i_ + k);
    }
    i_ += word.size();
    out = std::move(v);
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits, first digit highest: "00e9" gives 0xE9.
  bool read_hex4(std::uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return set_err("EOF while parsing a string");
      const int d = hex_digit(s_[i_]);
      if (d < 0) return set_err("invalid escape");
      v = (v << 4) | static_cast<std::uint32_t>(d);
      ++i_;
    }
    return true;
  }

  // Entered with i_ on the opening quote; the decoded text is appended to out.
  bool parse_string(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      // Copy a run of plain bytes at once.
      const std::size_t run = i_;
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        // Stops at the bytes that need handling: quote, backslash, control bytes and any non-ASCII
        // byte.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (i_ >= s_.size()) return set_err("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) {
        return set_err("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c >= 0x80) {
        std::size_t p = i_;
        // Validate one sequence.
        std::size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 0;
        if (len == 0 || i_ + len > s_.size() || !is_valid_utf8(s_.substr(p, len))) {
          return set_err("invalid UTF-8");
        }
        out.append(s_.substr(p, len));
        i_ += len;
        continue;
      }
      // Backslash escape.
      const std::size_t esc_at = i_;
      ++i_;
      if (i_ >= s_.size()) return set_err("EOF while parsing a string");
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!read_hex4(cp)) return false;
          // A low surrogate may appear only as the second half of a pair.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return set_err_at("lone trailing surrogate in hex escape", esc_at);
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              return set_err_at("lone leading surrogate in hex escape", esc_at);
            }
            i_ += 2;
            std::uint32_t lo;
            if (!read_hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) {
              return set_err_at("lone leading surrogate in hex escape", esc_at);
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return set_err_at("invalid escape", esc_at);
      }
    }
  }

  // Checks the JSON number grammar by hand before converting. The grammar is an optional '-', then
  // "0" or a run starting with 1-9, then an optional fraction with at least one digit, then an
  // optional exponent with at least one digit. "01", "1." and "1e" are refused.
  bool parse_number(JsonValue& out) {
    const std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= s_.size()) return set_err("EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return set_err("invalid number");
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return set_err("invalid number");
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return set_err("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return set_err("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return set_err("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return set_err("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    // A number without '.' or an exponent becomes i64 when negative and u64 otherwise. For
    // example, 18446744073709551616 does not fit u64 and is read as a double.
    if (!is_float) {
      if (negative) {
        std::int64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          // A minus sign makes a signed integer, but there is no signed
          // zero among the integers: -0 is the float minus zero, so that a
          // reader can still tell it from 0 (an integer field refuses it).
          out = v == 0 ? JsonValue(-0.0) : JsonValue(v);
          return true;
        }
      } else {
        std::uint64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = JsonValue(v);
          return true;
        }
      }
      // Out of the integer range: falls through to a double.
    }
    double d;
    auto r = std::from_chars(first, last, d);
    // When from_chars reports out of range and the exponent is negative, the number is taken as
    // zero with its sign, so "-1e-400" gives -0.0. A positive exponent, as in "1e400", is refused.
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow to zero is fine; overflow to infinity is not.
      if (std::string_view(first, last).find_first_of("eE") != std::string_view::npos) {
        // Decide by sign of the exponent.
        const auto e = std::string_view(first, last).find_first_of("eE");
        // e is an offset from first, and the grammar check guarantees a character after the 'e'.
        if (first[e + 1] == '-') {
          out = JsonValue(negative ? -0.0 : 0.0);
          return true;
        }
      }
      return set_err_at("number out of range", start);
    }
    // Any other conversion failure, or a non-finite result, is refused at the number's start.
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) {
      return set_err_at("number out of range", start);
    }
    out = JsonValue(d);
    return true;
  }

  bool parse_array(JsonValue& out, std::size_t depth) {
    // Checked before the bracket is consumed, so the error points at the bracket.
    if (depth > opt_.max_depth) return set_err("recursion limit exceeded");
    ++i_;
    JsonArray arr;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      out = JsonValue(std::move(arr));
      return true;
    }
    for (;;) {
      JsonValue v;
      skip_ws();
      if (i_ >= s_.size()) return set_err("EOF while parsing a list");
      // Elements share this array's depth; only a nested container adds one.
      if (!parse_value(v, depth)) return false;
      arr.push_back(std::move(v));
      skip_ws();
      if (i_ >= s_.size()) return set_err("EOF while parsing a list");
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        // A comma must be followed by a value, so "[1,]" is refused.
        if (i_ < s_.size() && s_[i_] == ']') return set_err("trailing comma");
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        out = JsonValue(std::move(arr));
        return true;
      }
      return set_err("expected `,` or `]`");
    }
  }

  bool parse_object(JsonValue& out, std::size_t depth) {
    if (depth > opt_.max_depth) return set_err("recursion limit exceeded");
    ++i_;
    JsonObject obj;
    // Below 16 members, duplicates are found by scanning obj. At the first key checked with 16
    // members, the set is filled from all keys so far, and from then on every key goes in. The set
    // stays empty when duplicates are allowed.
    std::unordered_set<std::string> seen;  // used once the object grows
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      out = JsonValue(std::move(obj));
      return true;
    }
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return set_err("EOF while parsing an object");
      if (s_[i_] != '"') return set_err("key must be a string");
      const std::size_t key_at = i_;
      std::string key;
      if (!parse_string(key)) return false;
      if (opt_.reject_duplicate_keys) {
        bool dup;
        if (obj.size() < 16) {
          dup = std::any_of(obj.begin(), obj.end(), [&](const JsonMember& m) { return m.first == key; });
        } else {
          if (seen.empty()) {
            for (const auto& m : obj) seen.insert(m.first);
          }
          dup = !seen.insert(key).second;
        }
        // The error points at the key's opening quote.
        if (dup) return set_err_at("duplicate field `" + key + "`", key_at);
      }
      skip_ws();
      if (i_ >= s_.size()) return set_err("EOF while parsing an object");
      if (s_[i_] != ':') return set_err("expected `:`");
      ++i_;
      skip_ws();
      JsonValue v;
      if (!parse_value(v, depth)) return false;
      if (!seen.empty()) seen.insert(key);
      // Members keep their text order; nothing is sorted here.
      obj.emplace_back(std::move(key), std::move(v));
      skip_ws();
      if (i_ >= s_.size()) return set_err("EOF while parsing an object");
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') return set_err("trailing comma");
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        out = JsonValue(std::move(obj));
        return true;
      }
      return set_err("expected `,` or `}`");
    }
  }
};

// Wording for event_line's error about a payload of the wrong kind; null is called "unit".
const char* kind_with_article(const JsonValue& v) {
  switch (v.type()) {
    case JsonType::kNull: return "unit";
    case JsonType::kBool: return "a boolean";
    case JsonType::kU64:
    case JsonType::kI64: return "an integer";
    case JsonType::kF64: return "a float";
    case JsonType::kString: return "a string";
    case JsonType::kArray: return "a sequence";
    case JsonType::kObject: return "a map";
  }
  return "a value";
}

void append_indent(std::string& out, std::size_t level) { out.append(level * 2, ' '); }

void append_pretty(std::string& out, const JsonValue& v, std::size_t level);

// Works like the compact form, but every object's members, at any depth, go out in ascending key
// order by byte comparison. stable_sort keeps repeated keys in their stored order, and sorting
// pointers avoids copying the members.
void append_sorted(std::string& out, const JsonValue& v) {
  if (!v.is_object()) {
    if (v.is_array()) {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        append_sorted(out, e);
      }
      out += ']';
      return;
    }
    append_json_compact(out, v);
    return;
  }
  std::vector<const JsonMember*> members;
  for (const auto& m : v.as_object()) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember* a, const JsonMember* b) { return a->first < b->first; });
  out += '{';
  bool first = true;
  for (const auto* m : members) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, m->first);
    out += ':';
    append_sorted(out, m->second);
  }
  out += '}';
}

}  // namespace

std::expected<JsonValue, JsonError> parse_json(std::string_view text, const JsonParseOptions& options) {
  Parser p(text, options);
  return p.parse_document(false, nullptr);
}

// Reads one value and leaves the rest; *consumed, if given, gets the offset just after that value.
std::expected<JsonValue, JsonError> parse_json_prefix(std::string_view text, std::size_t* consumed,
                                                      const JsonParseOptions& options) {
  Parser p(text, options);
  return p.parse_document(true, consumed);
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex_digit(c >> 4);
        out += hex_digit(c & 0xF);
    }
  }
  out.append(s.substr(run));
  out += '"';
}

// Non-finite values have no JSON form and are written as null. to_chars gives the shortest text
// that reads back to d. ".0" is added when that text has no point or exponent, so 3.0 prints as
// "3.0" and reads back as a float, not an integer.
void append_json_number(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  out += t;
  if (t.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

// Writes no whitespace and keeps object members in stored order.
void append_json_compact(std::string& out, const JsonValue& v) {
  switch (v.type()) {
    case JsonType::kNull: out += "null"; return;
    case JsonType::kBool: out += v.as_bool() ? "true" : "false"; return;
    case JsonType::kU64: out += std::to_string(v.as_u64()); return;
    case JsonType::kI64: out += std::to_string(v.as_i64()); return;
    case JsonType::kF64: append_json_number(out, v.as_f64()); return;
    case JsonType::kString: append_json_string(out, v.as_string()); return;
    case JsonType::kArray: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        append_json_compact(out, e);
      }
      out += ']';
      return;
    }
    case JsonType::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, k);
        out += ':';
        append_json_compact(out, e);
      }
      out += '}';
      return;
    }
  }
}

std::string to_json_compact(const JsonValue& v) {
  std::string out;
  append_json_compact(out, v);
  return out;
}

namespace {
// Uses two spaces per level, one element or member per line, and ": " after keys. Empty containers
// stay "[]" and "{}", and scalars use the compact form.
void append_pretty(std::string& out, const JsonValue& v, std::size_t level) {
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) out += ',';
      out += '\n';
      append_indent(out, level + 1);
      append_pretty(out, a[i], level + 1);
    }
    out += '\n';
    append_indent(out, level);
    out += ']';
    return;
  }
  if (v.is_object()) {
    const auto& o = v.as_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    for (std::size_t i = 0; i < o.size(); ++i) {
      if (i) out += ',';
      out += '\n';
      append_indent(out, level + 1);
      append_json_string(out, o[i].first);
      out += ": ";
      append_pretty(out, o[i].second, level + 1);
    }
    out += '\n';
    append_indent(out, level);
    out += '}';
    return;
  }
  append_json_compact(out, v);
}
}  // namespace

std::string to_json_pretty(const JsonValue& v) {
  std::string out;
  append_pretty(out, v, 0);
  return out;
}

// Refuses payloads other than null and object; a null payload gives just {"event":...}.
std::expected<std::string, std::string> event_line(std::string_view event, const JsonValue& payload) {
  if (!payload.is_null() && !payload.is_object()) {
    return std::unexpected(std::string("can only flatten structs and maps (got ") +
                           kind_with_article(payload) + ")");
  }
  std::string out;
  out.reserve(128);
  out += "{\"event\":";
  append_json_string(out, event);
  if (payload.is_object()) {
    std::string body;
    append_sorted(body, payload);
    // body is "{...}"; splice its members after the event member.
    if (body.size() > 2) {
      out += ',';
      out.append(body, 1, body.size() - 2);
    }
  }
  out += '}';
  // The front end decodes event lines as UTF-8 JSON. Texts may carry bytes
  // from outside (a path that is not UTF-8); those become U+FFFD as in the
  // log lines. Every byte that can be invalid sits inside a string.
  if (!is_valid_utf8(out)) out = to_valid_utf8_lossy(out);
  return out;
}

}  // namespace orvel::base
