/*
 * Tests the application configuration end to end: rendering an AppConfig as TOML, reading a parsed
 * TOML layer back into an AppConfig, overriding it from ORVEL_ environment variables, repairing
 * it, and loading it from disk. read_text and read_ok run the same parse-then-read path that a
 * file takes, and read_with_env merges an environment layer over the file layer before reading. A
 * walk over the field tables checks that every field marked secret keeps its value out of reading
 * errors. The disk tests point XDG_CONFIG_HOME at a temporary directory and reset the global
 * settings first. They then call load_config and inspect the file, its permissions, the logs and
 * GLOBAL_SETTINGS.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <type_traits>

#include "base/testing/env.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "core/src/config/config_env.h"
#include "core/src/config/config_file.h"
#include "core/src/config/config_fields.h"
#include "core/src/config/config_read.h"
#include "core/src/config/config_value.h"
#include "core/src/config/forum_site.h"
#include "core/src/config/load.h"
#include "core/src/config/settings.h"

namespace orvel::core {
namespace {

using base::testing::CapturedLog;
using base::testing::read_file;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::write_file;

// The exact text to_toml writes for a default AppConfig: top-level keys in field order, a blank
// line, then the auto_trim table. Reading it back gives AppConfig{} again, which differs from
// reading an empty file.
constexpr std::string_view kDefaultFile =
    "theme = \"\"\n"
    "cookies = []\n"
    "active_user_hash = \"\"\n"
    "subscription_uuids = []\n"
    "active_subscription_uuid = \"\"\n"
    "app_log_level = \"\"\n"
    "log_level = \"\"\n"
    "use_system_proxy = false\n"
    "proxy_url = \"\"\n"
    "proxy_username = \"\"\n"
    "proxy_password = \"\"\n"
    "encrypted_dns_url = \"\"\n"
    "base_api_url = \"\"\n"
    "post_api_url = \"\"\n"
    "image_cdn_url = \"\"\n"
    "minimal_mode = false\n"
    "no_image_mode = false\n"
    "image_render_mode = false\n"
    "sync_feed_to_favorite = false\n"
    "spoiler_hover_all = false\n"
    "mouse_back = false\n"
    "continue_browse = false\n"
    "show_recent_replies = false\n"
    "show_recent_replies_divider = false\n"
    "classic_link_color = false\n"
    "search_extra_words = []\n"
    "use_builtin_search_words = false\n"
    "\n"
    "[auto_trim]\n"
    "enabled = false\n"
    "use_recent_days = true\n"
    "keep_recent_days = 30\n"
    "use_min_count = true\n"
    "keep_min_count = 10000\n"
    "count_by_published_at = false\n";

// Parses with the source name used in every expected message, so errors end with "in TOML file
// config.toml"; a parse failure is passed on unchanged.
base::Result<AppConfig> read_text(std::string_view toml) {
  auto layer = parse_config_text(toml, "TOML file config.toml");
  if (!layer) return std::unexpected(layer.error());
  return read_app_config(*layer);
}

AppConfig read_ok(std::string_view toml) {
  auto c = read_text(toml);
  // On failure the message shows the input and the full error chain; the default AppConfig is
  // returned so that later comparisons still run.
  EXPECT_TRUE(c.has_value()) << toml << "\n" << (c ? "" : c.error().chain_text());
  return c.value_or(AppConfig{});
}

// ---- writing ------------------------------------------------------------

TEST(ConfigToml, default_config_is_written_byte_for_byte) {
  EXPECT_EQ(AppConfig{}.to_toml().value(), kDefaultFile);
}

TEST(ConfigToml, cookies_become_sections_between_top_level_and_auto_trim) {
  AppConfig c;
  // With cookies present, no `cookies = ` line appears; each cookie is written as a [[cookies]]
  // section after the last top-level key and before [auto_trim].
  c.cookies = {{"h1", "v1"}, {"h2", "v2"}};
  c.subscription_uuids = {"only-one"};
  c.search_extra_words = {"a", "b"};
  const std::string text = c.to_toml().value();
  EXPECT_EQ(text.find("cookies = "), std::string::npos);
  EXPECT_NE(text.find("subscription_uuids = [\"only-one\"]\n"), std::string::npos);
  // A list of one item stays on one line, while two or more are written one per line with a
  // trailing comma.
  EXPECT_NE(text.find("search_extra_words = [\n    \"a\",\n    \"b\",\n]\n"), std::string::npos);
  EXPECT_NE(text.find("use_builtin_search_words = false\n\n[[cookies]]\nuser_hash = \"h1\"\n"
                      "cookie_value = \"v1\"\n\n[[cookies]]\nuser_hash = \"h2\"\n"
                      "cookie_value = \"v2\"\n\n[auto_trim]\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_ok(text), c);
}

TEST(ConfigToml, strings_take_the_first_form_that_holds_them_and_read_back) {
  // Each pair is the value and the exact form it is written in: a basic string if it needs no
  // escapes beyond a tab; a literal string when it holds quotes or backslashes but no apostrophe;
  // a multi-line form when it holds a line feed. When nothing else fits, a basic string with
  // escapes is used, as for the triple quotes case.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain 中文", "\"plain 中文\""},
      {"tab\there", "\"tab\\there\""},
      {"tab\tand\nline", "\"\"\"\ntab\\tand\nline\"\"\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"C:\\path", "'C:\\path'"},
      {"it's \"x\"", "\"\"\"\nit's \"x\"\"\"\""},
      {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
      {"\nleading line feed", "\"\"\"\n\nleading line feed\"\"\""},
      {"back\\slash 'and' \"q\"", "'''\nback\\slash 'and' \"q\"'''"},
      {"\"\"\" and '''", "\"\\\"\\\"\\\" and '''\""},
      {"bell\x07", "\"bell\\u0007\""},
      {"cr\r\nlf", "\"\"\"\ncr\\r\nlf\"\"\""},
      {"ends with quote\n\"", "\"\"\"\nends with quote\n\"\"\"\""},
  };
  for (const auto& [value, written] : cases) {
    AppConfig c;
    c.theme = std::string(value);
    const std::string text = c.to_toml().value();
    const std::string line = "theme = " + std::string(written) + "\n";
    // Only the first line of the output is compared, since theme is always written first.
    EXPECT_EQ(text.substr(0, line.size()), line) << value;
    EXPECT_EQ(read_ok(text).theme, value) << text;
  }
}

TEST(ConfigToml, refuses_text_that_is_not_utf8) {
  AppConfig c;
  c.search_extra_words = {"ok", "bad\xff"};
  auto text = c.to_toml();
  ASSERT_FALSE(text.has_value());
  // Writing refuses invalid UTF-8 instead of emitting it, and the error names the key.
  EXPECT_EQ(text.error().message(), "unsupported value: invalid UTF-8 in `search_extra_words`");
}

TEST(ConfigToml, write_read_is_the_identity_on_a_full_config) {
  AppConfig c;
  c.theme = "nord";
  c.cookies = {{"hash", "value with 'quote'"}};
  c.active_user_hash = "hash";
  c.subscription_uuids = {"a", "b", "c"};
  c.active_subscription_uuid = "b";
  c.app_log_level = "warning";
  c.log_level = "debug";
  c.use_system_proxy = true;
  c.proxy_url = "socks5://u:p@127.0.0.1:1080";
  c.proxy_username = "u";
  c.proxy_password = "p\"w";
  c.encrypted_dns_url = "tls://dns.example";
  c.base_api_url = "https://api.example/";
  c.minimal_mode = c.no_image_mode = c.image_render_mode = c.sync_feed_to_favorite = true;
  c.spoiler_hover_all = c.mouse_back = c.continue_browse = c.show_recent_replies = true;
  c.show_recent_replies_divider = c.classic_link_color = c.use_builtin_search_words = true;
  // Fields in file order: enabled, use_recent_days, keep_recent_days, use_min_count,
  // keep_min_count, count_by_published_at. The negative counts show that no range is enforced on
  // writing or reading.
  c.auto_trim = {true, false, -1, false, -5, true};
  c.search_extra_words = {"词"};
  const std::string text = c.to_toml().value();
  EXPECT_EQ(read_ok(text), c);
  // Writing the read-back config gives the same bytes, so write then read then write is stable.
  EXPECT_EQ(read_ok(text).to_toml().value(), text);
}

// ---- reading --------------------------------------------------------------

TEST(ConfigRead, empty_file_takes_the_missing_key_defaults) {
  // An empty file takes the defaults of missing keys, which are not those of AppConfig{}: theme,
  // both log levels, mouse_back and the divider flag differ.
  const AppConfig c = read_ok("");
  AppConfig expected;
  expected.theme = "textual-dark";
  expected.app_log_level = "info";
  expected.log_level = "info";
  expected.mouse_back = true;
  expected.show_recent_replies_divider = true;
  EXPECT_EQ(c, expected);
  // The whole auto_trim table is missing here, and 10000 matches AppConfig{}.
  EXPECT_EQ(c.auto_trim.keep_min_count, 10000);
}

TEST(ConfigRead, default_file_reads_back_as_written) {
  EXPECT_EQ(read_ok(kDefaultFile), AppConfig{});
}

TEST(ConfigRead, auto_trim_table_present_uses_its_own_missing_key_defaults) {
  const AppConfig c = read_ok("[auto_trim]\nenabled = true\n");
  // When the table is present, a missing keep_min_count reads as 1000, not the 10000 used when the
  // table is absent.
  EXPECT_EQ(c.auto_trim, (AutoTrimPolicy{true, true, 30, true, 1000, false}));
}

TEST(ConfigRead, accepts_values_within_the_rules) {
  struct Case {
    std::string_view toml;
    std::function<bool(const AppConfig&)> check;
  };
  const Case cases[] = {
      {"[auto_trim]\nkeep_recent_days = -1", [](auto& c) { return c.auto_trim.keep_recent_days == -1; }},
      {"[auto_trim]\nkeep_recent_days = 9223372036854775807",
       [](auto& c) { return c.auto_trim.keep_recent_days == INT64_MAX; }},
      {"[auto_trim]\nkeep_min_count = -2147483648",
       [](auto& c) { return c.auto_trim.keep_min_count == INT32_MIN; }},
      {"auto_trim = [true]", [](auto& c) {
         return c.auto_trim == AutoTrimPolicy{true, true, 30, true, 1000, false};
       }},
      {"cookies = [[\"h\", \"v\"]]", [](auto& c) {
         return c.cookies == std::vector<CookieItem>{{"h", "v"}};
       }},
      {"unknown = 1\n[auto_trim]\nalso_unknown = \"x\"\n[[cookies]]\nuser_hash = \"h\"\n"
       "cookie_value = \"v\"\nextra = []",
       [](auto& c) { return c.cookies.size() == 1 && !c.auto_trim.enabled; }},
      {"theme = 'literal'", [](auto& c) { return c.theme == "literal"; }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.check(read_ok(c.toml))) << c.toml;
}

TEST(ConfigRead, refuses_values_with_a_key_path_and_source) {
  // Each message is compared by prefix only, so the cases that stop before " for key" or " in TOML
  // file" leave the rest unchecked.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"mouse_back = \"true\"",
       "invalid type: string \"true\", expected a boolean for key `mouse_back` in TOML file "
       "config.toml"},
      {"theme = 5", "invalid type: integer `5`, expected a string for key `theme`"},
      {"theme = 1.5", "invalid type: floating point `1.5`, expected a string for key `theme`"},
      {"theme = []", "invalid type: a sequence, expected a string for key `theme`"},
      {"theme = 1979-05-27", "invalid type: date-time `1979-05-27`, expected a string"},
      {"subscription_uuids = \"x\"",
       "invalid type: string \"x\", expected a sequence for key `subscription_uuids`"},
      {"search_extra_words = [\"a\", 2]",
       "invalid type: integer `2`, expected a string for key `search_extra_words.1`"},
      {"[auto_trim]\nkeep_min_count = 3000000000",
       "invalid value: integer `3000000000`, expected i32 for key `auto_trim.keep_min_count`"},
      {"[auto_trim]\nkeep_recent_days = \"30\"",
       "invalid type: string \"30\", expected i64 for key `auto_trim.keep_recent_days`"},
      {"[auto_trim]\nkeep_recent_days = 1.0",
       "invalid type: floating point `1`, expected i64 for key `auto_trim.keep_recent_days`"},
      {"auto_trim = 1", "invalid type: integer `1`, expected struct AutoTrimPolicy for key `auto_trim`"},
      {"[[cookies]]\nuser_hash = \"h\"",
       "missing field `cookie_value` for key `cookies.0` in TOML file config.toml"},
      {"cookies = [[\"h\"]]",
       "invalid length 1, expected struct CookieItem with 2 elements for key `cookies.0`"},
      {"cookies = [1]", "invalid type: integer, expected struct CookieItem for key `cookies.0`"},
      {"[[cookies]]\nuser_hash = \"h\"\ncookie_value = 12345",
       "invalid type: integer, expected a string for key `cookies.0.cookie_value`"},
      {"proxy_password = 987654", "invalid type: integer, expected a string for key `proxy_password`"},
      {"proxy_url = [\"http://u:p@h:1\"]", "invalid type: a sequence, expected a string"},
  };
  // A failure to parse and a failure to read both come back through read_text as the same error
  // type.
  for (const auto& [toml, error] : cases) {
    auto c = read_text(toml);
    ASSERT_FALSE(c.has_value()) << toml;
    EXPECT_EQ(c.error().message().substr(0, error.size()), error) << toml;
  }
}

// Every top-level key of the default file, given a value of the wrong type,
// fails for that key with the type the key expects.
TEST(ConfigRead, every_key_is_read_with_its_own_type) {
  std::size_t keys = 0;
  // Keeps only the top-level block: the first blank line comes before [auto_trim], so those keys
  // are checked separately below.
  std::string_view text = kDefaultFile.substr(0, kDefaultFile.find("\n\n"));
  while (!text.empty()) {
    const std::string_view line = text.substr(0, text.find('\n'));
    // The last line has no trailing line feed, so find returns npos and the min keeps
    // remove_prefix within the text.
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    const std::string key(line.substr(0, line.find(" = ")));
    const std::string_view value = line.substr(line.find(" = ") + 3);
    std::string wrong, expected;
    // The default's written value tells the key's type: "" means string, false means boolean, and
    // anything else ([]) a sequence, which an inline table {} does not satisfy.
    if (value == "\"\"") {
      wrong = "5";
      expected = "expected a string";
    } else if (value == "false") {
      wrong = "\"false\"";
      expected = "expected a boolean";
    } else {
      wrong = "{}";
      expected = "expected a sequence";
    }
    auto c = read_text(key + " = " + wrong + "\n");
    ASSERT_FALSE(c.has_value()) << key;
    EXPECT_NE(c.error().message().find(expected + " for key `" + key + "` in TOML file"),
              std::string::npos)
        << c.error().message();
    ++keys;
  }
  // 27 top-level keys; a new key without a matching case in the branches above would land in the
  // sequence branch.
  EXPECT_EQ(keys, 27u);
  for (const std::string key : {"enabled", "use_recent_days", "use_min_count",
                                "count_by_published_at"}) {
    auto c = read_text("[auto_trim]\n" + key + " = 1\n");
    ASSERT_FALSE(c.has_value()) << key;
    EXPECT_NE(c.error().message().find("expected a boolean for key `auto_trim." + key + "`"),
              std::string::npos);
  }
}

// Every key the field tables mark secret keeps its value out of a reading
// error, by key and by position, at the top level and inside the records of
// a list or a section; the error still names where it is.
namespace secret_walk {

// Any value that is not the type a key expects; if its digits appear in an error message, the
// value was shown.
constexpr std::int64_t kMarker = 7654321;

ConfigValue integer(std::int64_t n) {
  ConfigValue v;
  v.kind = ConfigValue::Kind::kInt;
  v.integer = n;
  v.source = "test";
  return v;
}

// A value of the member's type that reads without error.
template <typename T>
ConfigValue valid_value() {
  // Only the kind is set for scalars; the reads below rely on these values passing without error.
  ConfigValue v;
  v.source = "test";
  if constexpr (std::is_same_v<T, std::string>) {
    v.kind = ConfigValue::Kind::kString;
  } else if constexpr (std::is_same_v<T, bool>) {
    v.kind = ConfigValue::Kind::kBool;
  } else if constexpr (std::is_integral_v<T>) {
    v.kind = ConfigValue::Kind::kInt;
  } else if constexpr (config_fields::IsRecord<T>) {
    // A record becomes a table holding every field of its field table, each filled the same way,
    // recursively.
    v.kind = ConfigValue::Kind::kTable;
    config_fields::for_each_field(config_fields::Table<T>::fields, [&](const auto& f) {
      using M = typename std::decay_t<decltype(f)>::Type;
      v.table.push_back({std::string(f.key), valid_value<M>()});
    });
  } else {
    // An array with no elements passes for any list type, whatever its items.
    v.kind = ConfigValue::Kind::kArray;  // lists of every kind
  }
  return v;
}

// The record's table with the marker in place of field `key`.
template <typename Rec>
ConfigValue record_with_marker(std::string_view key) {
  // Every other field of the record stays valid, so the marker is the only thing the reader can
  // fail on.
  ConfigValue v = valid_value<Rec>();
  for (auto& entry : v.table) {
    if (entry.key == key) entry.value = integer(kMarker);
  }
  return v;
}

// The record as a sequence of its values, the marker at `position`.
template <typename Rec>
ConfigValue sequence_with_marker(std::size_t position) {
  // Values before `position` come from the valid table in field order. The array ends at the
  // marker, so the reader fails on it before noticing that later fields are missing; `position`
  // must be below the record's field count.
  ConfigValue v = valid_value<Rec>();
  ConfigValue seq;
  seq.kind = ConfigValue::Kind::kArray;
  seq.source = "test";
  for (std::size_t i = 0; i <= position; ++i) seq.array.push_back(i == position ? integer(kMarker) : v.table[i].value);
  return seq;
}

}  // namespace secret_walk

TEST(ConfigSecrets, every_secret_field_is_redacted_in_reading_errors) {
  using namespace secret_walk;
  std::vector<std::string> redacted;
  // Each check demands an error that names the key path and hides the marker, and records the path
  // so that the complete set can be compared at the end.
  auto expect_redacted = [&](const ConfigValue& root, const std::string& key_path) {
    auto r = read_app_config(root);
    ASSERT_FALSE(r.has_value()) << key_path;
    const std::string& text = r.error().message();
    EXPECT_NE(text.find("for key `" + key_path + "`"), std::string::npos) << text;
    EXPECT_EQ(text.find(std::to_string(kMarker)), std::string::npos) << text;
    redacted.push_back(key_path);
  };
  std::size_t position = 0;
  // Visits the AppConfig fields in table order, so `position` is each field's index for the
  // positional form of the record.
  config_fields::for_each_field(config_fields::kAppConfig, [&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Type;
    const std::string key(f.key);
    if (f.secret) {
      expect_redacted(record_with_marker<AppConfig>(key), key);
      // In the positional form the error names the index, not the key, and must still hide the
      // value.
      expect_redacted(sequence_with_marker<AppConfig>(position), std::to_string(position));
    }
    // Checks the secret fields of a nested record, wrapped as it appears under `key`: inside a
    // one-item list for record lists (path key.0.field), or directly for a record (path
    // key.field).
    auto inner = [&](auto record_tag, const std::string& prefix, auto wrap) {
      using Rec = typename decltype(record_tag)::type;
      config_fields::for_each_field(config_fields::Table<Rec>::fields, [&](const auto& g) {
        if (!g.secret) return;
        ConfigValue root = ConfigValue::make_table("test");
        root.table.push_back({key, wrap(record_with_marker<Rec>(g.key))});
        expect_redacted(root, prefix + std::string(g.key));
      });
    };
    if constexpr (config_fields::IsRecordList<T>::value) {
      inner(std::type_identity<typename T::value_type>{}, key + ".0.", [](ConfigValue item) {
        ConfigValue list;
        list.kind = ConfigValue::Kind::kArray;
        list.source = "test";
        list.array.push_back(std::move(item));
        return list;
      });
    } else if constexpr (config_fields::IsRecord<T>) {
      inner(std::type_identity<T>{}, key + ".", [](ConfigValue item) { return item; });
    }
    ++position;
  });
  // The credentials of today's record; a new one joins by its flag alone.
  std::vector<std::string> expected = {"cookies",  "1",  "proxy_url",      "8",  "proxy_username",
                                       "9",        "proxy_password",     "10", "cookies.0.cookie_value"};
  // Both lists are sorted so the comparison ignores the order the walk produced them in.
  std::sort(redacted.begin(), redacted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(redacted, expected);
}

// A value that is not secret is shown, so the walk above tests something.
TEST(ConfigSecrets, values_of_other_keys_are_shown) {
  using namespace secret_walk;
  // theme is not secret, so the same integer marker must appear in its error.
  auto r = read_app_config(record_with_marker<AppConfig>("theme"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find(std::to_string(kMarker)), std::string::npos) << r.error().message();
}

TEST(ConfigRead, invalid_toml_names_line_and_column) {
  auto layer = parse_config_text("theme = \"x\"\n= nope\n", "TOML file config.toml");
  ASSERT_FALSE(layer.has_value());
  EXPECT_NE(layer.error().message().find("at line 2 column 1 in TOML file config.toml"),
            std::string::npos)
      << layer.error().message();
}

// Joins `parts` copies of `part` with dots; dotted("x", 3) gives "x.x.x".
std::string dotted(std::string_view part, std::size_t parts) {
  std::string out(part);
  for (std::size_t i = 1; i < parts; ++i) (out += '.') += part;
  return out;
}

TEST(ConfigRead, keys_nested_past_the_bound_are_refused_before_they_are_built) {
  // Thousands of parts would otherwise nest one table each, and overflow the
  // stack of whatever walks the tree.
  const std::pair<std::string, std::string> refused[] = {
      {dotted("x", 15000) + " = 1\n", "dotted key of more than 64 parts at line 1"},
      {"theme = \"t\"\n[" + dotted("x", 15000) + "]\n", "dotted key of more than 64 parts at line 2"},
      {dotted("\"q\"", 65) + " = 1\n", "dotted key of more than 64 parts at line 1"},
      {"[" + dotted("a", 40) + "]\n" + dotted("b", 40) + " = 1\n", "nested deeper than 64 levels"},
  };
  for (const auto& [text, error] : refused) {
    auto layer = parse_config_text(text, "TOML file config.toml");
    ASSERT_FALSE(layer.has_value()) << text.substr(0, 40);
    EXPECT_EQ(layer.error().message(), error + " in TOML file config.toml");
  }
  // Dots in strings, comments and numbers are no keys.
  const std::string accepted[] = {
      "theme = \"" + dotted("a", 10000) + "\"\n",
      "theme = '''\n" + dotted("a", 10000) + "\n'''\n",
      "# " + dotted("a", 10000) + "\n",
      "x = [1.5, 2.5]\n" + dotted("a", 64) + " = 1\n",
  };
  for (const auto& text : accepted) {
    auto layer = parse_config_text(text, "TOML file config.toml");
    EXPECT_TRUE(layer.has_value()) << text.substr(0, 40) << ": " << layer.error().message();
    if (layer) {
      // A layer that parses must also read: the accepted keys are unknown to AppConfig and are
      // ignored.
      EXPECT_TRUE(read_app_config(*layer).has_value());
    }
  }
}

TEST(EffectiveSearchWords, follows_the_configured_list_and_flag) {
  AppConfig c;
  const std::vector<std::string> builtin(BUILTIN_SEARCH_WORDS.begin(), BUILTIN_SEARCH_WORDS.end());
  // The built-in words are used when the flag is set or the extra list is empty; the extra words
  // alone are used only when the flag is off and the list is not empty.
  EXPECT_EQ(effective_search_words(c), builtin);
  c.use_builtin_search_words = true;
  EXPECT_EQ(effective_search_words(c), builtin);
  c.search_extra_words = {"一"};
  EXPECT_EQ(effective_search_words(c), builtin);
  c.use_builtin_search_words = false;
  EXPECT_EQ(effective_search_words(c), std::vector<std::string>{"一"});
}

// ---- environment layer ----------------------------------------------------

AppConfig read_with_env(std::string_view toml,
                        const std::vector<std::pair<std::string, std::string>>& env) {
  // Both layers must build; the environment layer merged second overrides the file's values.
  auto layer = parse_config_text(toml, "TOML file config.toml").value();
  merge_config(layer, env_config_layer(env).value());
  auto c = read_app_config(layer);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c.value_or(AppConfig{});
}

TEST(EnvLayer, overrides_keys_in_any_prefix_case_and_reaches_into_tables) {
  const AppConfig c = read_with_env(
      "theme = \"file\"\nmouse_back = true\n[auto_trim]\nkeep_recent_days = 5\n",
      {{"ORVEL_THEME", "env-theme"},
       {"orvel_mouse_back", "false"},
       {"Orvel_Auto_Trim.Enabled", "true"},
       {"ORVEL_", "ignored"},
       {"ORVELTHEME", "not ours"},
       {"ORVEL_SEARCH_EXTRA_WORDS", "[a, \"b, c\", 'd']"},
       {"ORVEL_UNKNOWN_KEY", "1"}});
  EXPECT_EQ(c.theme, "env-theme");
  EXPECT_FALSE(c.mouse_back);
  EXPECT_TRUE(c.auto_trim.enabled);
  EXPECT_EQ(c.auto_trim.keep_recent_days, 5);  // tables combine key by key
  EXPECT_EQ(c.search_extra_words, (std::vector<std::string>{"a", "b, c", "d"}));
}

TEST(EnvLayer, whole_tables_and_arrays_from_one_variable) {
  // A whole table or array can come from one variable as an inline literal, and bare words are
  // read as strings there too.
  const AppConfig c = read_with_env(
      "", {{"ORVEL_AUTO_TRIM", "{enabled = true, keep_min_count = 7}"},
           {"ORVEL_COOKIES", "[{user_hash = h, cookie_value = \"v\"}]"}});
  EXPECT_TRUE(c.auto_trim.enabled);
  EXPECT_EQ(c.auto_trim.keep_min_count, 7);
  EXPECT_EQ(c.cookies, (std::vector<CookieItem>{{"h", "v"}}));
}

TEST(EnvLayer, typed_literals) {
  using K = ConfigValue::Kind;
  const std::pair<std::string_view, K> cases[] = {
      {"true", K::kBool},     {"false", K::kBool},   {"42", K::kInt},     {"-7", K::kInt},
      {"1.5", K::kFloat},     {"1e3", K::kFloat},    {"[1, 2]", K::kArray}, {"[]", K::kArray},
      {"{a = 1}", K::kTable}, {"yes", K::kString},   {"True", K::kString}, {"[unclosed", K::kString},
      {"", K::kString},       {"  spaced  ", K::kString},
  };
  for (const auto& [text, kind] : cases) {
    EXPECT_EQ(parse_env_literal(text, "env").kind, kind) << text;
  }
  // The string kind keeps surrounding spaces as they were given.
  EXPECT_EQ(parse_env_literal("  spaced  ", "env").text, "  spaced  ");
}

TEST(EnvLayer, a_bad_value_names_the_variable) {
  auto layer = parse_config_text("", "TOML file config.toml").value();
  merge_config(layer, env_config_layer({{"ORVEL_MOUSE_BACK", "yes"}}).value());
  auto c = read_app_config(layer);
  ASSERT_FALSE(c.has_value());
  // The error names the variable as its source, just as a file error names the file.
  EXPECT_EQ(c.error().message(),
            "invalid type: string \"yes\", expected a boolean for key `mouse_back` in "
            "environment variable `ORVEL_MOUSE_BACK`");
}

TEST(EnvLayer, a_name_of_too_many_parts_is_refused_in_linear_time) {
  // 16,000 parts once cost a gigabyte: each level copied the whole name.
  const std::string name = "ORVEL_" + dotted("x", 16000);
  auto layer = env_config_layer({{name, "1"}});
  ASSERT_FALSE(layer.has_value());
  // The error quotes the whole variable name, and 64 parts are still accepted.
  EXPECT_EQ(layer.error().message(),
            "key nested deeper than 64 levels in environment variable `" + name + "`");
  EXPECT_TRUE(env_config_layer({{"ORVEL_" + dotted("x", 64), "1"}}).has_value());
}

// ---- repairs ----------------------------------------------------------------

TEST(Repairs, cookies_active_identity_words_and_subscriptions) {
  struct Case {
    std::string name;
    AppConfig in;
    std::function<void(AppConfig&)> expect;  // turns `in` into the expected result
    bool changed;
  };
  AppConfig settled;
  settled.cookies = {{"h", "v"}};
  settled.active_user_hash = "h";
  settled.search_extra_words = {"w"};
  settled.subscription_uuids = {"u1", "u2"};
  settled.active_subscription_uuid = "u2";

  std::vector<Case> cases;
  // The settled config already satisfies every repair, so nothing changes and false is returned.
  cases.push_back({"settled config is left alone", settled, [](AppConfig&) {}, false});
  {
    AppConfig in = settled;
    // Hashes and values are trimmed; a cookie whose hash or value is blank after trimming is
    // dropped, and the active hash is trimmed to match.
    in.cookies = {{" h ", " v "}, {"x", "   "}, {"", "y"}};
    in.active_user_hash = "h ";
    cases.push_back({"cookies trimmed, blank ones dropped", in,
                     [](AppConfig& c) { c.cookies = {{"h", "v"}}; c.active_user_hash = "h"; }, true});
  }
  {
    AppConfig in = settled;
    in.cookies = {{"a", "1"}, {"b", "2"}};
    // An active hash that names no cookie is replaced by the first cookie's hash.
    in.active_user_hash = "nobody";
    cases.push_back({"unknown active hash becomes the first", in,
                     [](AppConfig& c) { c.active_user_hash = "a"; }, true});
  }
  {
    AppConfig in = settled;
    in.cookies.clear();
    cases.push_back({"no cookies, no active hash", in,
                     [](AppConfig& c) { c.active_user_hash = ""; }, true});
  }
  {
    AppConfig in = settled;
    in.search_extra_words.clear();
    cases.push_back({"empty words get the built-in list", in, [](AppConfig& c) {
                       c.search_extra_words.assign(BUILTIN_SEARCH_WORDS.begin(),
                                                   BUILTIN_SEARCH_WORDS.end());
                     }, true});
  }
  {
    AppConfig in = settled;
    in.subscription_uuids.clear();
    // The injected generator makes the new UUID predictable, and it becomes the active
    // subscription too.
    cases.push_back({"empty subscriptions get a new uuid", in, [](AppConfig& c) {
                       c.subscription_uuids = {"new-uuid"};
                       c.active_subscription_uuid = "new-uuid";
                     }, true});
  }
  {
    AppConfig in = settled;
    in.active_subscription_uuid = "u3";
    cases.push_back({"unknown active subscription becomes the first", in,
                     [](AppConfig& c) { c.active_subscription_uuid = "u1"; }, true});
  }
  for (auto& c : cases) {
    AppConfig got = c.in;
    AppConfig want = c.in;
    c.expect(want);
    // The return value says whether any repair changed the config; `got` is repaired in place and
    // compared with `in` after the case's expected edits.
    EXPECT_EQ(repair_config(got, [] { return std::string("new-uuid"); }, false), c.changed)
        << c.name;
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(Repairs, new_uuid_is_version_4_text) {
  const std::string u = new_uuid_v4();
  ASSERT_EQ(u.size(), 36u);
  for (std::size_t i = 0; i < u.size(); ++i) {
    // The canonical 8-4-4-4-12 layout: hyphens at 8, 13, 18 and 23, and lowercase hex everywhere
    // else.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(u[i], '-');
    } else {
      EXPECT_TRUE((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f')) << u;
    }
  }
  // Index 14 holds the version digit, and index 19 must be 8, 9, a or b.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos);
  // Two calls are expected to differ, so the value is not fixed.
  EXPECT_NE(new_uuid_v4(), u);
}

TEST(ForumSite, effective_urls_fall_back_unless_https_with_host) {
  AppConfig c;
  c.base_api_url = "http://api.other";
  // Any value that is not https falls back to the default host.
  EXPECT_EQ(effective_base_api_url(c), "https://" + std::string(kDefaultApiHost));
  c.base_api_url = " https://Api.Other/v1/// ";
  // Surrounding spaces and trailing slashes are removed, while the host's case and the path are
  // kept.
  EXPECT_EQ(effective_base_api_url(c), "https://Api.Other/v1");
  // post_api_url is empty here, so its own fallback host applies.
  EXPECT_EQ(effective_post_api_url(c), "https://" + std::string(kForumSecondWebHost));
  c.image_cdn_url = "https://";
  // https with no host also falls back.
  EXPECT_EQ(effective_image_cdn_url(c), "https://" + std::string(kDefaultImageHost));
}

// ---- loading from disk -------------------------------------------------------

class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    // The configuration file is looked up under XDG_CONFIG_HOME, so every test works at
    // root_/orvel/config.toml and leaves the real one alone.
    env_.set("XDG_CONFIG_HOME", root_.c_str());
    file_ = root_ / "orvel" / "config.toml";
    // Resets the global settings so that a value from an earlier test cannot satisfy this one's
    // checks.
    set_global_settings(AppConfig{});
  }
  // An environment layer built from no variables, so only the file counts.
  static ConfigValue no_env() { return env_config_layer({}).value(); }

  TempDir tmp_{"orvel-config"};
  std::filesystem::path root_;
  std::filesystem::path file_;
  ScopedEnv env_;
};

TEST_F(LoadConfigTest, first_start_writes_a_repaired_file_and_the_second_leaves_it_alone) {
  CapturedLog log;
  ASSERT_TRUE(load_config(no_env()).has_value());
  struct stat dir_st {}, file_st {};
  ASSERT_EQ(::stat((root_ / "orvel").c_str(), &dir_st), 0);
  // The first start creates the application directory as 0700 and the file as 0600.
  EXPECT_EQ(dir_st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file_.c_str(), &file_st), 0);
  EXPECT_EQ(file_st.st_mode & 0777, 0600u);

  const auto settings = GLOBAL_SETTINGS.load();
  // The default file writes theme = "" and mouse_back = false, and reading them back keeps those
  // values, not the missing-key defaults.
  EXPECT_EQ(settings->theme, "");  // the written default is read back as written
  EXPECT_FALSE(settings->mouse_back);
  ASSERT_EQ(settings->subscription_uuids.size(), 1u);
  EXPECT_EQ(settings->active_subscription_uuid, settings->subscription_uuids[0]);
  EXPECT_EQ(settings->search_extra_words.size(), BUILTIN_SEARCH_WORDS.size());
  EXPECT_EQ(log.count("本地订阅 UUID 为空，已自动生成 v4 UUID"), 1u);
  EXPECT_EQ(log.count("生效的基础 JSON API 端点（默认）"), 1u);
  EXPECT_EQ(log.count("数据与配置根目录"), 1u);

  const std::string first = read_file(file_);
  // What was saved is exactly the repaired settings rendered as TOML.
  EXPECT_EQ(first, settings->to_toml().value());
  // A second start changes nothing and does not rewrite the file.
  ASSERT_EQ(::stat(file_.c_str(), &file_st), 0);
  const ino_t inode = file_st.st_ino;
  ASSERT_TRUE(load_config(no_env()).has_value());
  ASSERT_EQ(::stat(file_.c_str(), &file_st), 0);
  // An unchanged inode shows the file was neither replaced nor recreated; the equal contents alone
  // could not show that.
  EXPECT_EQ(file_st.st_ino, inode);
  EXPECT_EQ(read_file(file_), first);
  EXPECT_EQ(*GLOBAL_SETTINGS.load(), *settings);
}

TEST_F(LoadConfigTest, environment_values_apply_but_are_never_saved) {
  std::filesystem::create_directories(file_.parent_path());
  write_file(file_, "theme = \"from-file\"\n");
  ASSERT_TRUE(load_config(env_config_layer({{"ORVEL_THEME", "from-env"},
                                            {"ORVEL_PROXY_PASSWORD", "secret"}})
                              .value())
                  .has_value());
  EXPECT_EQ(GLOBAL_SETTINGS.load()->theme, "from-env");
  EXPECT_EQ(GLOBAL_SETTINGS.load()->proxy_password, "secret");
  // The UUID repair makes the load save, so this shows what a save writes.
  const std::string saved = read_file(file_);  // repairs made it save
  EXPECT_NE(saved.find("theme = \"from-file\"\n"), std::string::npos) << saved;
  // The environment's password is in the running settings but was saved as the file's empty value.
  EXPECT_NE(saved.find("proxy_password = \"\"\n"), std::string::npos) << saved;
  // The saved file and the running configuration share the generated UUID.
  const auto file_config = read_app_config(parse_config_text(saved, "f").value()).value();
  EXPECT_EQ(file_config.subscription_uuids, GLOBAL_SETTINGS.load()->subscription_uuids);
}

TEST_F(LoadConfigTest, invalid_toml_fails_and_leaves_the_file_untouched) {
  std::filesystem::create_directories(file_.parent_path());
  const std::string broken = "theme = \"unterminated\n";
  write_file(file_, broken);
  auto r = load_config(no_env());
  ASSERT_FALSE(r.has_value());
  // The top-level message is fixed text, and the parse position is found only in the error chain
  // below it.
  EXPECT_EQ(r.error().message(), "提取配置失败");
  EXPECT_NE(r.error().chain_text().find("at line 1 column"), std::string::npos);
  // A failed load does not save, so the broken file is left byte for byte.
  EXPECT_EQ(read_file(file_), broken);
}

TEST_F(LoadConfigTest, a_bad_environment_value_fails_the_load) {
  auto r = load_config(env_config_layer({{"ORVEL_MOUSE_BACK", "yes"}}).value());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain_text(),
            "提取配置失败: invalid type: string \"yes\", expected a boolean for key `mouse_back` "
            "in environment variable `ORVEL_MOUSE_BACK`");
}

TEST_F(LoadConfigTest, an_uninspectable_file_is_fatal_not_overwritten) {
  // The application directory is a plain file, so config.toml's metadata
  // cannot be read (not a directory) although nothing is missing.
  write_file(root_ / "orvel", "not a directory");
  auto r = load_config(no_env());
  ASSERT_FALSE(r.has_value());
  // The error reports the operating system's code instead of treating the file as absent, which
  // would lead to a default file being written.
  EXPECT_EQ(r.error().chain_text(), "无法读取配置文件信息: Not a directory (os error 20)");
  EXPECT_EQ(read_file(root_ / "orvel"), "not a directory");
}

TEST_F(LoadConfigTest, endpoints_are_logged_with_effective_and_configured_values) {
  std::filesystem::create_directories(file_.parent_path());
  write_file(file_, "base_api_url = \"https://api.mine///\"\npost_api_url = \"http://bad\"\n");
  CapturedLog log;
  ASSERT_TRUE(load_config(no_env()).has_value());
  // Logged as one structured record holding the effective value after trimming slashes, next to
  // the configured text.
  EXPECT_EQ(log.count("\"message\":\"生效的基础 JSON API 端点\",\"base_api_url\":\"https://"
                      "api.mine\",\"configured\":\"https://api.mine///\""),
            1u);
  EXPECT_EQ(log.count("\"message\":\"生效的发帖 API 端点\",\"post_api_url\":\"https://" +
                      std::string(kForumSecondWebHost) + "\",\"configured\":\"http://bad\""),
            1u);
  // image_cdn_url was not configured, so no line is logged for it.
  EXPECT_EQ(log.count("图片 CDN"), 0u);
}

TEST_F(LoadConfigTest, temporary_files_of_killed_saves_are_removed_at_start) {
  const auto dir = file_.parent_path();
  std::filesystem::create_directories(dir);
  write_file(file_, "theme = \"kept\"\n");
  // The files removed are named config.toml.tmp followed by exactly eight lowercase letters or
  // digits. Seven or nine characters, uppercase, another base name, or a file still locked all
  // keep it.
  const char* stale[] = {"config.toml.tmpabc12345", "config.toml.tmp00000000"};
  const char* others[] = {"config.toml.tmpabc1234", "config.toml.tmpABC12345", "notes.tmp12345678",
                          "config.toml.tmpabc12345x", "config.toml.tmpbusy0000"};
  for (const char* name : stale) write_file(dir / name, "half a sa");
  for (const char* name : others) write_file(dir / name, "not ours");
  // A save still running holds its file locked.
  const int busy = ::open((dir / "config.toml.tmpbusy0000").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  // The lock is held through load_config, so the start must skip this file even though its name
  // matches.
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);

  CapturedLog log;
  ASSERT_TRUE(load_config(no_env()).has_value());
  ::close(busy);
  for (const char* name : stale) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const char* name : others) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  // One log line for each of the two stale files removed.
  EXPECT_EQ(log.count("已删除中断保存留下的临时配置文件"), 2u);
  EXPECT_EQ(GLOBAL_SETTINGS.load()->theme, "kept");
}

TEST_F(LoadConfigTest, saves_write_through_a_symlink_and_keep_it) {
  // config.toml kept in a dotfiles repository, reached by a chain of links,
  // one of them relative.
  const auto dotfiles = root_ / "dotfiles";
  std::filesystem::create_directories(dotfiles);
  std::filesystem::create_directories(file_.parent_path());
  write_file(dotfiles / "orvel.toml", "theme = \"mine\"\n");
  std::filesystem::create_symlink("orvel.toml", dotfiles / "current.toml");
  // config.toml links to current.toml, which links by a relative name to orvel.toml, so a save has
  // to follow two links to reach the real file.
  std::filesystem::create_symlink(dotfiles / "current.toml", file_);

  ASSERT_TRUE(load_config(no_env()).has_value());  // the repairs save
  EXPECT_TRUE(std::filesystem::is_symlink(file_));
  EXPECT_TRUE(std::filesystem::is_symlink(dotfiles / "current.toml"));
  // The save went to the final target, which keeps the theme and gains the generated subscription
  // UUID.
  const std::string saved = read_file(dotfiles / "orvel.toml");
  EXPECT_NE(saved.find("theme = \"mine\"\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("subscription_uuids = [\""), std::string::npos) << saved;
  struct stat st {};
  ASSERT_EQ(::stat((dotfiles / "orvel.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file stays behind in either directory.
  for (const auto& d : {dotfiles, file_.parent_path()}) {
    for (const auto& e : std::filesystem::directory_iterator(d)) {
      // The save leaves no temporary file behind, whether beside the link or beside the target.
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
  }

  // A link whose target is missing gets the target created.
  std::filesystem::remove(dotfiles / "orvel.toml");
  // With the target gone, the link still stands and the write creates orvel.toml through it.
  ASSERT_TRUE(write_config_file(file_.string(), "theme = \"new\"\n").has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(file_));
  EXPECT_EQ(read_file(dotfiles / "orvel.toml"), "theme = \"new\"\n");
}

TEST_F(LoadConfigTest, anything_but_a_regular_file_is_refused_without_waiting) {
  std::filesystem::create_directories(file_.parent_path());
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  // Opened for writing too, so that a reader that waits for data would
  // wait for ever rather than see the end of a FIFO.
  const int writer = ::open(file_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto r = load_config(no_env());
  ::close(writer);
  ASSERT_FALSE(r.has_value());
  // Refused by file type before any read, and the FIFO is not replaced by a regular file.
  EXPECT_EQ(r.error().chain_text(), "提取配置失败: not a regular file: TOML file " + file_.string());
  EXPECT_EQ(std::filesystem::status(file_).type(), std::filesystem::file_type::fifo);
}

TEST_F(LoadConfigTest, search_index_dir_is_created_under_the_app_dir) {
  auto dir = search_index_path();
  ASSERT_TRUE(dir.has_value());
  // The index directory sits next to config.toml under the application directory, and the call
  // creates it.
  EXPECT_EQ(*dir, (root_ / "orvel" / "search_index").string());
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  write_file(root_ / "orvel" / "x", "");
  // The application directory would now sit under a regular file, so it cannot be created and the
  // call fails with its fixed message.
  env_.set("XDG_CONFIG_HOME", (root_ / "orvel" / "x").c_str());
  auto failed = search_index_path();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "无法获取索引路径");
}

}  // namespace
}  // namespace orvel::core
