// The only translation unit that sees the TOML reader.
#include "core/src/config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <sstream>
#include <toml++/toml.h>

#include "common/src/util/app_dir.h"

namespace orvel::core {
namespace {

// A configuration file is a few kilobytes; anything beyond this is not one.
constexpr off_t kMaxConfigFileBytes = 16 << 20;

ConfigValue convert(const toml::node& node, const std::string& source) {
  ConfigValue v;
  v.source = source;
  if (const auto* t = node.as_table()) {
    v.kind = ConfigValue::Kind::kTable;
    for (const auto& [key, child] : *t) {
      v.table.emplace_back(std::string(key.str()), convert(child, source));
    }
  } else if (const auto* a = node.as_array()) {
    v.kind = ConfigValue::Kind::kArray;
    for (const auto& child : *a) v.array.push_back(convert(child, source));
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

std::unexpected<base::Error> os_error(int err) {
  return base::make_error(common::os_error_text(err));
}

std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 8; ++i) s += kChars[rd() % (sizeof kChars - 1)];
  return s;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

base::Result<std::string> config_file_path() {
  auto dir = common::get_app_dir();
  if (!dir) return std::unexpected(std::move(dir.error()).context("无法获取配置文件路径"));
  return *dir + "/config.toml";
}

base::Result<ConfigValue> parse_config_text(std::string_view text, const std::string& source) {
  try {
    toml::table table = toml::parse(text, source);
    return convert(table, source);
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  if (st.st_size > kMaxConfigFileBytes) {
    ::close(fd);
    return base::make_error("file too large (" + std::to_string(st.st_size) + " bytes) in " +
                            source);
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(kMaxConfigFileBytes)) {
      ::close(fd);
      return base::make_error("file too large in " + source);
    }
  }
  ::close(fd);
  return parse_config_text(text, source);
}

base::Status write_config_file(const std::string& path, std::string_view text) {
  std::lock_guard lock(save_mutex());
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string tmp = path + ".tmp" + random_suffix();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  if (!write_all(fd, text) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return os_error(err);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return os_error(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return os_error(err);
  }
  // The rename is durable only once the directory entry is.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

base::Status AppConfig::save() const {
  auto path = config_file_path();
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = to_toml();
  if (!text) return std::unexpected(std::move(text.error()));
  return write_config_file(*path, *text);
}

}  // namespace orvel::core
