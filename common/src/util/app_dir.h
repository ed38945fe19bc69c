// The application directory: "orvel" under the per-user configuration
// directory of the XDG base directory rules.
#pragma once

#include <string>

#include "base/error.h"

namespace orvel::common {

// $XDG_CONFIG_HOME/orvel when XDG_CONFIG_HOME holds an absolute path, else
// <home>/.config/orvel, the home directory coming from HOME, else from the
// password database. When nothing exists at that path the directory is
// created with its missing parents, owner-only (0700): it holds the forum
// cookies and proxy credentials. Whatever already stands at the path is
// accepted as it is. Errors: "无法获取操作系统配置目录" when no home
// directory can be found, or the operating system's error of the creation.
base::Result<std::string> get_app_dir();

}  // namespace orvel::common
