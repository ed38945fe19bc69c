/*
 * Keeps the process-wide configuration as shared immutable snapshots and finds, creating it when
 * needed, the search index directory.
 */
#include "core/src/config/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/os.h"
#include "common/src/util/app_dir.h"

namespace orvel::core {

base::Slot<AppConfig> GLOBAL_SETTINGS{std::make_shared<const AppConfig>()};

void set_global_settings(const AppConfig& config) {
  // Storing a fresh const copy leaves snapshots that readers already hold unchanged.
  GLOBAL_SETTINGS.store(std::make_shared<const AppConfig>(config));
}

base::Result<std::string> search_index_dir() {
  auto app_dir = common::get_app_dir();
  if (!app_dir) return std::unexpected(std::move(app_dir.error()));
  std::string dir = *app_dir + "/search_index";
  struct stat st {};
  // Any existing entry at the path ends the check; creation runs only when stat fails.
  if (::stat(dir.c_str(), &st) == 0) return dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::make_error(base::os_error_text(ec.value()));
  return dir;
}

base::Result<std::string> search_index_path() {
  return with_context(search_index_dir(), "无法获取索引路径");
}

}  // namespace orvel::core
