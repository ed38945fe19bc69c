/*
 * Loads the configuration at start-up: a missing config.toml is first written with defaults, then
 * the file layer is read with the environment layer merged over it, repaired and published. The
 * file layer is also read and repaired on its own, and only that version is written back. Both
 * repairs share one lazily made UUID, so the saved and effective subscriptions agree.
 */
#include "core/src/config/load.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <random>

#include "base/json.h"
#include "base/log.h"
#include "base/os.h"
#include "common/src/util/app_dir.h"
#include "core/src/config/config_env.h"
#include "core/src/config/config_file.h"
#include "core/src/config/config_read.h"
#include "core/src/config/forum_site.h"
#include "core/src/config/settings.h"
#include "base/text.h"

namespace orvel::core {
namespace {

constexpr std::string_view kTarget = "orvel_core::config";

void log_effective_endpoints(const AppConfig& config) {
  // A configured URL is logged at info level with its raw text beside the effective URL, which
  // differs when normalization fails and the default host is used.
  if (!config.base_api_url.empty()) {
    base::log_info(kTarget, "生效的基础 JSON API 端点",
                   {{"base_api_url", effective_base_api_url(config)},
                    {"configured", config.base_api_url}});
  } else {
    base::log_debug(kTarget, "生效的基础 JSON API 端点（默认）",
                    {{"base_api_url", effective_base_api_url(config)}});
  }
  if (!config.post_api_url.empty()) {
    base::log_info(kTarget, "生效的发帖 API 端点",
                   {{"post_api_url", effective_post_api_url(config)},
                    {"configured", config.post_api_url}});
  }
  if (!config.image_cdn_url.empty()) {
    base::log_info(kTarget, "生效的自定义图片 CDN 端点",
                   {{"image_cdn_url", effective_image_cdn_url(config)},
                    {"configured", config.image_cdn_url}});
  }
}

std::string list_text(const std::vector<std::string>& list) {
  base::JsonArray items;
  for (const auto& s : list) items.emplace_back(s);
  return base::to_json_compact(base::JsonValue(std::move(items)));
}

}  // namespace

std::string new_uuid_v4() {
  // Each draw is taken as 32 bits and split into four bytes, low byte first, so four draws fill
  // the 16 bytes.
  std::random_device rd;
  unsigned char b[16];
  for (int i = 0; i < 16; i += 4) {
    const std::uint32_t r = rd();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  // Forces the version nibble to 4 and the top two bits of byte 8 to 10; for example a byte 0xA7
  // at index 6 becomes 0x47.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += base::hex_digit(b[i] >> 4);
    out += base::hex_digit(b[i] & 0xF);
  }
  return out;
}

bool repair_config(AppConfig& config, const std::function<std::string()>& new_uuid,
                   bool log_new_uuid) {
  bool changed = false;
  // Comparing with the current values means an already clean cookie list does not count as a
  // change.
  auto [cookies, active] = select_active_user_hash(config.cookies, config.active_user_hash);
  if (cookies != config.cookies || active != config.active_user_hash) {
    config.cookies = std::move(cookies);
    config.active_user_hash = std::move(active);
    changed = true;
  }
  // Only an empty list is refilled with the built-in words; a shortened non-empty list is kept.
  if (config.search_extra_words.empty()) {
    config.search_extra_words.assign(BUILTIN_SEARCH_WORDS.begin(), BUILTIN_SEARCH_WORDS.end());
    changed = true;
  }
  if (config.subscription_uuids.empty()) {
    // new_uuid is called only here, so a configuration that already has subscriptions never draws
    // one.
    config.subscription_uuids.push_back(new_uuid());
    if (log_new_uuid) {
      base::log_info(kTarget, "本地订阅 UUID 为空，已自动生成 v4 UUID",
                     {{"uuids", list_text(config.subscription_uuids)}});
    }
    changed = true;
  }
  // The list cannot be empty at this point; an active UUID naming none of its entries, e.g. ""
  // with [a, b], becomes a.
  if (!config.subscription_uuids.empty()) {
    bool known = false;
    for (const auto& u : config.subscription_uuids) known = known || u == config.active_subscription_uuid;
    if (!known) {
      config.active_subscription_uuid = config.subscription_uuids.front();
      changed = true;
    }
  }
  return changed;
}

base::Status load_config(const ConfigValue& env_layer) {
  auto app_dir = common::get_app_dir();
  if (!app_dir) return std::unexpected(std::move(app_dir.error()).context("无法获取操作系统配置目录"));
  base::log_debug(kTarget, "数据与配置根目录", {{"path", *app_dir}});

  auto path = config_file_path();
  if (!path) return std::unexpected(std::move(path.error()));
  for (const auto& removed : remove_stale_config_temps(*path)) {
    base::log_info(kTarget, "已删除中断保存留下的临时配置文件", {{"path", removed}});
  }

  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      // Replacing a file we merely cannot inspect would destroy the user's
      // settings; refuse to start instead.
      return std::unexpected(base::Error(base::os_error_text(err)).context("无法读取配置文件信息"));
    }
    // A failed save of the defaults ends the load before anything is read.
    const AppConfig defaults;
    if (auto saved = defaults.save(); !saved) return saved;
    set_global_settings(defaults);
  }

  auto file_layer = read_config_file_layer(*path);
  if (!file_layer) return std::unexpected(std::move(file_layer.error()).context("提取配置失败"));
  ConfigValue layered = *file_layer;
  merge_config(layered, env_layer);
  auto config = read_app_config(layered);
  if (!config) return std::unexpected(std::move(config.error()).context("提取配置失败"));

  // One UUID serves both the effective and the saved configuration.
  std::optional<std::string> uuid;
  auto uuid_once = [&uuid] {
    if (!uuid) uuid = new_uuid_v4();
    return *uuid;
  };
  // The effective configuration is published whether or not this repair changed anything.
  repair_config(*config, uuid_once, true);

  // What is saved is the file's own layer with the same repairs, so that
  // environment overrides never land in config.toml. A file layer that
  // cannot be read on its own (the environment covers a bad value) is left
  // as the user wrote it.
  if (auto file_config = read_app_config(*file_layer)) {
    // A write happens only when the file's own configuration needed repairs; this call never logs
    // its UUID.
    if (repair_config(*file_config, uuid_once, false)) {
      auto text = file_config->to_toml();
      if (!text) return std::unexpected(std::move(text.error()));
      if (auto written = write_config_file(*path, *text); !written) return written;
    }
  }

  log_effective_endpoints(*config);
  // Reached only after any save succeeded, so a failed write leaves the previously published
  // settings in place.
  set_global_settings(*config);
  return {};
}

base::Status load_config() {
  auto env_layer = process_env_config_layer();
  if (!env_layer) return std::unexpected(std::move(env_layer.error()).context("提取配置失败"));
  return load_config(*env_layer);
}

}  // namespace orvel::core
