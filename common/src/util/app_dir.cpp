/*
 * Finds the per-user configuration base from XDG_CONFIG_HOME or the home directory, appends
 * "orvel", and creates that directory owner-only when nothing is at the path. get_app_dir stats
 * the path first, so an existing entry of any kind is returned untouched and create_dir_all runs
 * only when the path is missing.
 */
#include "common/src/util/app_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/os.h"

namespace orvel::common {
namespace {

std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the limit is indeterminate, and 16384 bytes is used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return result->pw_dir;
  }
  return {};
}

// mkdir -p with owner-only permissions; an existing component is fine.
int create_dir_all(const std::string& path) {
  // Starting the search at 1 skips the leading slash, so "/a/b/orvel" tries "/a", "/a/b", then
  // "/a/b/orvel".
  std::size_t pos = 1;
  for (;;) {
    const std::size_t slash = path.find('/', pos);
    const std::string prefix = path.substr(0, slash);
    // EEXIST is tolerated at every component, even one that is a regular file. A file in the
    // middle then fails at the next mkdir.
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  // Reached only when get_app_dir's own stat failed, so whatever stands here now must be a
  // directory.
  if (!S_ISDIR(st.st_mode)) return EEXIST;
  return 0;
}

}  // namespace

base::Result<std::string> get_app_dir() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const std::string home = home_dir();
    if (home.empty()) return base::make_error("无法获取操作系统配置目录");
    base = home + "/.config";
  }
  std::string dir = base + "/orvel";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (const int err = create_dir_all(dir); err != 0) return base::make_error(base::os_error_text(err));
  }
  return dir;
}

}  // namespace orvel::common
