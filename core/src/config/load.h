// Loading the configuration at start-up.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "core/src/config/app_config.h"
#include "core/src/config/config_value.h"

namespace orvel::core {

// Removes the temporary files of saves killed half-way (logged), makes sure
// config.toml exists (writing AppConfig{} when it is missing),
// reads it with the environment layer on top, repairs it, saves the repairs,
// logs the effective forum endpoints and publishes the result in
// GLOBAL_SETTINGS. The caller then applies the active cookie to the HTTP
// client's jar (a layer above this one). Only the file's own values and the repairs are ever
// written back: values that came from the environment apply to this process
// alone. A config.toml whose metadata cannot be read for a reason other than
// its absence fails the load rather than being replaced.
// Error chains: "无法获取操作系统配置目录" / "无法获取配置文件路径" over the
// directory error; "提取配置失败" over a reading error; the bare error of a
// failed write.
base::Status load_config(const ConfigValue& env_layer);
base::Status load_config();

// The start-up repairs, in order: cookies and the active identity, an empty
// search_extra_words, an empty subscription list (a new UUID from new_uuid,
// logged when log_new_uuid), the active subscription. True when anything
// changed.
bool repair_config(AppConfig& config, const std::function<std::string()>& new_uuid,
                   bool log_new_uuid);

// A random version-4 UUID in its 36-character lower-case text form.
std::string new_uuid_v4();

}  // namespace orvel::core
