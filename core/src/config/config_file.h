// config.toml on disk: its path, reading it as the file layer, and replacing
// it safely.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/src/config/config_value.h"

namespace orvel::core {

// get_app_dir() joined with "config.toml"; a failure of get_app_dir gets the
// context "无法获取配置文件路径".
base::Result<std::string> config_file_path();

// Reads and parses the file as the file layer of the configuration. A parse
// error names the line and column and the file.
base::Result<ConfigValue> read_config_file_layer(const std::string& path);

// The same for a text already in memory (source names it in errors).
base::Result<ConfigValue> parse_config_text(std::string_view text, const std::string& source);

// Replaces the file with `text` so that a crash or a full disk never leaves
// a torn or empty config.toml: the text goes to a temporary file in the same
// directory (mode 0600, it may hold cookies and proxy credentials), which is
// synced and renamed over the old file; then the directory is synced. Writes
// from different threads are serialised. Errors carry the OS error text.
base::Status write_config_file(const std::string& path, std::string_view text);

}  // namespace orvel::core
