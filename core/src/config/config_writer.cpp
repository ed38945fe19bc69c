// The exact text form of config.toml (see AppConfig::to_toml in
// app_config.h for the layout).
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/text.h"
#include "core/src/config/app_config.h"
#include "core/src/config/config_fields.h"

namespace orvel::core {
namespace {

// Control characters, tab included, are never written raw: a string that
// holds one takes the escaped form.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

struct StringTraits {
  bool control = false;        // a control character other than a line feed
  bool line_feed = false;
  bool backslash = false;
  bool double_quote = false;
  bool single_quote = false;
  bool triple_double = false;  // a run of three double quotes
  bool triple_single = false;
};

StringTraits inspect(std::string_view s) {
  StringTraits t;
  int run_double = 0, run_single = 0;
  for (unsigned char c : s) {
    if (c == '\n') t.line_feed = true;
    else if (is_control(c)) t.control = true;
    if (c == '\\') t.backslash = true;
    run_double = (c == '"') ? run_double + 1 : 0;
    run_single = (c == '\'') ? run_single + 1 : 0;
    if (c == '"') t.double_quote = true;
    if (c == '\'') t.single_quote = true;
    if (run_double >= 3) t.triple_double = true;
    if (run_single >= 3) t.triple_single = true;
  }
  return t;
}

void append_escaped(std::string& out, std::string_view s, bool keep_line_feeds) {
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += keep_line_feeds ? "\n" : "\\n"; break;
      default:
        if (is_control(c)) {
          out += "\\u00";
          out += base::hex_digit_upper(c >> 4);
          out += base::hex_digit_upper(c & 0xF);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

// The first form that can hold the text, in the fixed order of preference.
// The multi-line forms start with a line feed right after the opening
// delimiter, which TOML drops, so a text that itself starts with a line
// feed survives.
void append_string(std::string& out, std::string_view s) {
  const StringTraits t = inspect(s);
  const bool control_or_lf = t.control || t.line_feed;
  if (!control_or_lf && !t.backslash && !t.double_quote) {
    out += '"';
    out += s;
    out += '"';
  } else if (!control_or_lf && !t.single_quote) {
    out += '\'';
    out += s;
    out += '\'';
  } else if (!t.control && !t.backslash && !t.triple_double) {
    out += "\"\"\"\n";
    out += s;
    out += "\"\"\"";
  } else if (!t.control && !t.triple_single) {
    out += "'''\n";
    out += s;
    out += "'''";
  } else if (t.line_feed) {
    out += "\"\"\"\n";
    append_escaped(out, s, true);
    out += "\"\"\"";
  } else {
    out += '"';
    append_escaped(out, s, false);
    out += '"';
  }
}

class TomlWriter {
 public:
  void key(std::string_view k) {
    out_ += k;
    out_ += " = ";
  }
  void line(std::string_view k, std::string_view v) {
    key(k);
    string(k, v);
    out_ += '\n';
  }
  void line(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true\n" : "false\n";
  }
  void line(std::string_view k, std::int64_t v) {
    key(k);
    out_ += std::to_string(v);
    out_ += '\n';
  }
  void line(std::string_view k, const std::vector<std::string>& list) {
    key(k);
    if (list.empty()) {
      out_ += "[]\n";
    } else if (list.size() == 1) {
      out_ += '[';
      string(k, list.front());
      out_ += "]\n";
    } else {
      out_ += "[\n";
      for (const auto& item : list) {
        out_ += "    ";
        string(k, item);
        out_ += ",\n";
      }
      out_ += "]\n";
    }
  }
  void header(std::string_view h) {
    out_ += '\n';
    out_ += h;
    out_ += '\n';
  }
  // The text, or the key of the first value TOML cannot hold.
  std::optional<std::string> failed_key() const { return failed_key_; }
  std::string take() { return std::move(out_); }

 private:
  // TOML text is UTF-8: a string that is not cannot be written.
  void string(std::string_view k, std::string_view v) {
    if (!base::is_valid_utf8(v) && !failed_key_) failed_key_ = std::string(k);
    append_string(out_, v);
  }

  std::string out_;
  std::optional<std::string> failed_key_;
};

// The plain keys of a record, one line each, in table order. A list of
// records is written after them as one [[key]] section per element (or as
// "key = []" in place when empty), a record as its [key] section.
template <typename Rec>
void write_lines(TomlWriter& w, const Rec& rec) {
  config_fields::for_each_field(config_fields::Table<Rec>::fields, [&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Type;
    const T& value = rec.*(f.member);
    if constexpr (config_fields::IsRecordList<T>::value) {
      if (value.empty()) w.line(f.key, std::vector<std::string>{});
    } else if constexpr (config_fields::IsRecord<T>) {
      // a section of its own, below
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      w.line(f.key, static_cast<std::int64_t>(value));
    } else {
      w.line(f.key, value);
    }
  });
}

template <typename Rec>
void write_sections(TomlWriter& w, const Rec& rec) {
  config_fields::for_each_field(config_fields::Table<Rec>::fields, [&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Type;
    const T& value = rec.*(f.member);
    if constexpr (config_fields::IsRecordList<T>::value) {
      for (const auto& item : value) {
        w.header("[[" + std::string(f.key) + "]]");
        write_lines(w, item);
      }
    } else if constexpr (config_fields::IsRecord<T>) {
      w.header("[" + std::string(f.key) + "]");
      write_lines(w, value);
    }
  });
}

}  // namespace

base::Result<std::string> AppConfig::to_toml() const {
  TomlWriter w;
  write_lines(w, *this);
  write_sections(w, *this);
  if (auto key = w.failed_key()) {
    return base::make_error("unsupported value: invalid UTF-8 in `" + *key + "`");
  }
  return w.take();
}

}  // namespace orvel::core
