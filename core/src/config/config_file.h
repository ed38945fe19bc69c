// config.toml on disk: its path, reading it as the file layer, and replacing
// it safely.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/src/config/config_value.h"

namespace orvel::core {

// get_app_dir() joined with "config.toml"; a failure of get_app_dir gets the
// context "无法获取配置文件路径".
base::Result<std::string> config_file_path();

// Reads and parses the file as the file layer of the configuration. A parse
// error names the line and column and the file; anything but a regular file
// (a FIFO, a device, a directory) is refused without waiting on it, and so
// is a key nested deeper than kMaxConfigNesting.
base::Result<ConfigValue> read_config_file_layer(const std::string& path);

// The same for a text already in memory (source names it in errors).
base::Result<ConfigValue> parse_config_text(std::string_view text, const std::string& source);

// Replaces the file with `text` so that a crash or a full disk never leaves
// a torn or empty config.toml: the text goes to a temporary file in the same
// directory (mode 0600, it may hold cookies and proxy credentials), which is
// synced and renamed over the old file; then the directory is synced. When
// `path` is a symbolic link the file it leads to is replaced, in that file's
// own directory, and the link stays. Writes from different threads are
// serialised. Errors carry the OS error text.
base::Status write_config_file(const std::string& path, std::string_view text);

// A config.toml the user made read-only (no write bit, or not writable by
// this process) is refused with the system's error (EACCES for the former);
// a missing file passes. Saves of the user's changes check it first.
base::Status refuse_read_only_config(const std::string& path);

// Removes the temporary files that saves killed half-way left beside the
// file (its name, ".tmp" and eight characters), except those a running save
// still holds. Returns the paths removed.
std::vector<std::string> remove_stale_config_temps(const std::string& path);

}  // namespace orvel::core
