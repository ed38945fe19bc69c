// The exact text form of config.toml (see AppConfig::to_toml in
// app_config.h for the layout).
#include <optional>
#include <string>

#include "base/text.h"
#include "core/src/config/app_config.h"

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
  static constexpr char kHex[] = "0123456789ABCDEF";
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
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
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

}  // namespace

base::Result<std::string> AppConfig::to_toml() const {
  TomlWriter w;
  w.line("theme", theme);
  if (cookies.empty()) w.line("cookies", std::vector<std::string>{});
  w.line("active_user_hash", active_user_hash);
  w.line("subscription_uuids", subscription_uuids);
  w.line("active_subscription_uuid", active_subscription_uuid);
  w.line("app_log_level", app_log_level);
  w.line("log_level", log_level);
  w.line("use_system_proxy", use_system_proxy);
  w.line("proxy_url", proxy_url);
  w.line("proxy_username", proxy_username);
  w.line("proxy_password", proxy_password);
  w.line("encrypted_dns_url", encrypted_dns_url);
  w.line("base_api_url", base_api_url);
  w.line("post_api_url", post_api_url);
  w.line("image_cdn_url", image_cdn_url);
  w.line("minimal_mode", minimal_mode);
  w.line("no_image_mode", no_image_mode);
  w.line("image_render_mode", image_render_mode);
  w.line("sync_feed_to_favorite", sync_feed_to_favorite);
  w.line("spoiler_hover_all", spoiler_hover_all);
  w.line("mouse_back", mouse_back);
  w.line("continue_browse", continue_browse);
  w.line("show_recent_replies", show_recent_replies);
  w.line("show_recent_replies_divider", show_recent_replies_divider);
  w.line("classic_link_color", classic_link_color);
  w.line("search_extra_words", search_extra_words);
  w.line("use_builtin_search_words", use_builtin_search_words);
  for (const auto& cookie : cookies) {
    w.header("[[cookies]]");
    w.line("user_hash", cookie.user_hash);
    w.line("cookie_value", cookie.cookie_value);
  }
  w.header("[auto_trim]");
  w.line("enabled", auto_trim.enabled);
  w.line("use_recent_days", auto_trim.use_recent_days);
  w.line("keep_recent_days", auto_trim.keep_recent_days);
  w.line("use_min_count", auto_trim.use_min_count);
  w.line("keep_min_count", static_cast<std::int64_t>(auto_trim.keep_min_count));
  w.line("count_by_published_at", auto_trim.count_by_published_at);
  if (auto key = w.failed_key()) {
    return base::make_error("unsupported value: invalid UTF-8 in `" + *key + "`");
  }
  return w.take();
}

}  // namespace orvel::core
