// The only translation unit that sees the TOML reader.
#include "core/src/config/config_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <random>
#include <sstream>
#include <toml++/toml.h>

#include "base/os.h"
#include "common/src/util/app_dir.h"
#include "core/src/config/app_config.h"

namespace orvel::core {
namespace {

// A configuration file is a few kilobytes; anything beyond this is not one.
constexpr off_t kMaxConfigFileBytes = 16 << 20;

// The most parts one dotted key or table header holds ("a.b.c" has three),
// found without the TOML reader: the reader builds one nested table per
// part, recursively, and frees them the same way, so a key of thousands of
// parts must be refused before it sees the text. Strings and comments are
// skipped; a float ("1.5") counts as two parts, a date-time's fraction too.
std::size_t longest_dotted_chain(std::string_view text, std::size_t* line_of_longest) {
  std::size_t longest = 0, parts = 0, line = 1;
  bool after_dot = false;
  auto part = [&] {
    parts = after_dot ? parts + 1 : 1;
    after_dot = false;
    if (parts > longest) {
      longest = parts;
      *line_of_longest = line;
    }
  };
  auto bare = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '+' || c == ':';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '.') {
      after_dot = parts > 0;
      if (!after_dot) parts = 0;
      ++i;
    } else if (bare(c)) {
      while (i < text.size() && bare(text[i])) ++i;
      part();
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      const bool multi = text.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "'''");
      const std::string_view close = multi ? text.substr(i, 3) : text.substr(i, 1);
      i += close.size();
      while (i < text.size() && text.substr(i, close.size()) != close) {
        if (text[i] == '\\' && c == '"') ++i;
        if (i < text.size() && text[i] == '\n') ++line;
        ++i;
      }
      i += close.size();
      if (multi) {
        parts = 0;  // a value, never part of a key
        after_dot = false;
      } else {
        part();
      }
    } else {
      if (c == '\n') ++line;
      parts = 0;
      after_dot = false;
      ++i;
    }
  }
  return longest;
}

struct Converter {
  const std::string& source;
  bool too_deep = false;

  ConfigValue convert(const toml::node& node, std::size_t depth) {
    ConfigValue v;
    v.source = source;
    if (node.is_table() || node.is_array()) {
      if (depth >= kMaxConfigNesting) {
        too_deep = true;
        return v;
      }
    }
    if (const auto* t = node.as_table()) {
      v.kind = ConfigValue::Kind::kTable;
      for (const auto& [key, child] : *t) {
        v.table.emplace_back(std::string(key.str()), convert(child, depth + 1));
        if (too_deep) return v;
      }
    } else if (const auto* a = node.as_array()) {
      v.kind = ConfigValue::Kind::kArray;
      for (const auto& child : *a) {
        v.array.push_back(convert(child, depth + 1));
        if (too_deep) return v;
      }
    } else if (const auto* s = node.as_string()) {
      v.kind = ConfigValue::Kind::kString;
      v.text = s->get();
    } else if (const auto* i = node.as_integer()) {
      v.kind = ConfigValue::Kind::kInt;
      v.integer = i->get();
    } else if (const auto* f = node.as_floating_point()) {
      v.kind = ConfigValue::Kind::kFloat;
      v.number = f->get();
    } else if (const auto* b = node.as_boolean()) {
      v.kind = ConfigValue::Kind::kBool;
      v.boolean = b->get();
    } else {
      // Dates and times: kept as their text, readable as nothing we store.
      v.kind = ConfigValue::Kind::kDateTime;
      std::ostringstream os;
      if (const auto* d = node.as_date()) os << d->get();
      else if (const auto* tm = node.as_time()) os << tm->get();
      else if (const auto* dt = node.as_date_time()) os << dt->get();
      v.text = os.str();
    }
    return v;
  }
};

std::unexpected<base::Error> nested_too_deep(const std::string& source) {
  return base::make_error("nested deeper than " + std::to_string(kMaxConfigNesting) +
                          " levels in " + source);
}

std::unexpected<base::Error> os_error(int err) {
  return base::make_error(base::os_error_text(err));
}

std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

// A save's temporary file: the target's name, this, and eight characters of
// random_suffix.
constexpr std::string_view kTempInfix = ".tmp";
constexpr std::size_t kTempSuffixBytes = 8;

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s;
  for (std::size_t i = 0; i < kTempSuffixBytes; ++i) s += kChars[rd() % (sizeof kChars - 1)];
  return s;
}

// The file a save replaces: `path`, or the end of its chain of symbolic
// links (a config.toml kept in a dotfiles repository), which need not exist
// yet. Replacing the link itself would leave the target stale.
base::Result<std::string> resolve_links(const std::string& path) {
  constexpr int kMaxHops = 40;  // the kernel's own bound on a chain
  std::string current = path;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return os_error(errno);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
      if (n < 0) return os_error(errno);
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // the link changed meanwhile
    }
    current = target.starts_with('/') ? target : base::parent_directory(current) + "/" + target;
  }
  return os_error(ELOOP);
}

bool is_temp_suffix(std::string_view s) {
  return s.size() == kTempSuffixBytes && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

}  // namespace

base::Result<std::string> config_file_path() {
  auto dir = common::get_app_dir();
  if (!dir) return std::unexpected(std::move(dir.error()).context("无法获取配置文件路径"));
  return *dir + "/config.toml";
}

base::Result<ConfigValue> parse_config_text(std::string_view text, const std::string& source) {
  std::size_t line = 0;
  if (longest_dotted_chain(text, &line) > kMaxConfigNesting) {
    return base::make_error("dotted key of more than " + std::to_string(kMaxConfigNesting) +
                            " parts at line " + std::to_string(line) + " in " + source);
  }
  try {
    toml::table table = toml::parse(text, source);
    Converter converter{source};
    ConfigValue root = converter.convert(table, 0);
    if (converter.too_deep) return nested_too_deep(source);
    return root;
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return base::make_error(std::string(e.description()) + " at line " +
                            std::to_string(begin.line) + " column " +
                            std::to_string(begin.column) + " in " + source);
  } catch (const std::exception& e) {
    return base::make_error(std::string(e.what()) + " in " + source);
  }
}

base::Result<ConfigValue> read_config_file_layer(const std::string& path) {
  const std::string source = "TOML file " + path;
  // Without O_NONBLOCK a FIFO in its place would hold the open (and the
  // whole start) until some writer came along.
  auto file = base::open_file(path, O_RDONLY | O_NONBLOCK);
  if (!file) return os_error(file.error());
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return base::make_error("not a regular file: " + source);
  if (st.st_size > kMaxConfigFileBytes) {
    return base::make_error("file too large (" + std::to_string(st.st_size) + " bytes) in " +
                            source);
  }
  // The size may grow between the check and the read.
  auto text = base::read_all(file->get(), static_cast<std::size_t>(kMaxConfigFileBytes));
  if (!text && text.error() == EFBIG) return base::make_error("file too large in " + source);
  if (!text) return os_error(text.error());
  return parse_config_text(*text, source);
}

base::Status write_config_file(const std::string& path, std::string_view text) {
  std::lock_guard lock(save_mutex());
  auto target = resolve_links(path);
  if (!target) return std::unexpected(std::move(target.error()));
  base::ReplaceOptions options;
  const std::string& target_path = *target;
  options.temp_path = [&target_path] { return target_path + std::string(kTempInfix) + random_suffix(); };
  // Another instance starting meanwhile may take a new temporary file for
  // an abandoned one before its lock is held; a fresh name is tried then.
  options.max_attempts = 8;
  options.mode = 0600;
  // Held until the rename is done: a start-up of another instance meanwhile
  // must not take the file for one a killed save left behind.
  options.lock_temp = true;
  // The new text is in place once renamed; a directory that cannot be
  // synced does not undo that.
  options.require_directory_sync = false;
  if (auto replaced = base::replace_file_atomically(*target, text, options); !replaced) {
    return os_error(replaced.error().code);
  }
  return {};
}

std::vector<std::string> remove_stale_config_temps(const std::string& path) {
  std::vector<std::string> removed;
  auto target = resolve_links(path);
  if (!target) return removed;
  const std::string dir = base::parent_directory(*target);
  const std::string prefix = target->substr(target->rfind('/') + 1) + std::string(kTempInfix);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return removed;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(prefix) || !is_temp_suffix(name.substr(prefix.size()))) continue;
    const base::FileHandle file(
        ::openat(::dirfd(d), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) continue;
    struct stat st {};
    // A save in progress holds its lock; only an abandoned file yields it.
    if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::flock(file.get(), LOCK_EX | LOCK_NB) == 0 && ::unlinkat(::dirfd(d), entry->d_name, 0) == 0) {
      removed.push_back(dir + "/" + std::string(name));
    }
  }
  ::closedir(d);
  return removed;
}

base::Status refuse_read_only_config(const std::string& path) {
  auto target = resolve_links(path);
  if (!target) return std::unexpected(std::move(target.error()));
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) return {};  // missing: created; other failures show in the save
  // The atomic replacement renames over the file, which needs only the
  // folder to be writable: a file the user made read-only would be
  // replaced all the same. Not even root replaces a file without any write
  // bit.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return os_error(EACCES);
  if (::access(target->c_str(), W_OK) != 0) return os_error(errno);
  return {};
}

base::Status AppConfig::save() const {
  auto path = config_file_path();
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = to_toml();
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto writable = refuse_read_only_config(*path); !writable) return writable;
  return write_config_file(*path, *text);
}

}  // namespace orvel::core
