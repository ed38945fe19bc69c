// The process-wide settings slot and the paths derived from the application
// directory.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/slot.h"
#include "core/src/config/app_config.h"

namespace orvel::core {

// Always holds a complete AppConfig: the built-in default until the
// configuration is loaded, then whatever set_global_settings stored last.
// Readers take a snapshot with GLOBAL_SETTINGS.load() and keep it as long as
// they need it.
extern base::Slot<AppConfig> GLOBAL_SETTINGS;

// Stores a copy of the configuration as the new value of GLOBAL_SETTINGS.
void set_global_settings(const AppConfig& config);

// <app dir>/search_index; created (0777 before the umask) with its missing
// parents when nothing exists there; whatever exists is returned as it is.
base::Result<std::string> search_index_dir();
// search_index_dir() with the context "无法获取索引路径" on failure.
base::Result<std::string> search_index_path();

}  // namespace orvel::core
