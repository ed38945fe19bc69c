/*
 * Validates and normalizes user-entered proxy, encrypted-DNS and endpoint URLs, and maps log-level
 * words onto two fixed sets. Each URL check first calls parse_for_check, which trims the text and
 * either settles the answer (empty input or parse failure) or hands back the parsed URL. The check
 * then tests the scheme, the host and, for proxies, the port on the parsed URL, but returns the
 * trimmed original text, so its case and spelling are kept. Log levels are ASCII-lowercased after
 * trimming and fall back to "info".
 */
#include "common/src/util/checks.h"

#include <array>

#include "base/text.h"
#include "common/src/util/url.h"

namespace orvel::common {
namespace {

std::string replace_placeholder(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  // Only the first "{}" is replaced; a pattern without one is returned unchanged.
  if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// Trims Unicode white space; text that is not UTF-8 is repaired first so the
// trim never reads past a broken sequence.
std::string trimmed(std::string_view raw) {
  if (base::is_valid_utf8(raw)) return std::string(base::trim(raw));
  const std::string repaired = base::to_valid_utf8_lossy(raw);
  return std::string(base::trim(repaired));
}

// The common first steps: trim, an empty text is accepted as "", else parse
// (a parse failure is reported through parse_message).
struct Parsed {
  std::string text;
  std::optional<ParsedUrl> url;        // set when text is non-empty and parsed
  std::optional<UrlCheck> early;       // the final answer when set
};

Parsed parse_for_check(std::string_view raw, std::string_view parse_message) {
  Parsed p;
  p.text = trimmed(raw);
  if (p.text.empty()) {
    p.early = UrlCheck::ok("");
    return p;
  }
  auto url = parse_url(p.text);
  if (!url) {
    p.early = UrlCheck::fail(replace_placeholder(parse_message, url.error()));
    return p;
  }
  p.url = std::move(*url);
  return p;
}

std::string lower_trimmed(std::string_view raw) {
  std::string s = trimmed(raw);
  for (char& c : s) {
    // Only ASCII letters are lowered; every other byte, UTF-8 sequences included, passes
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

UrlCheck validate_proxy_url(std::string_view raw) {
  auto p = parse_for_check(
      raw, "代理地址不是合法的 URL（{}）；应为 http(s)://host:port 或 socks5://host:port 形式");
  if (p.early) return *p.early;
  static constexpr std::array<std::string_view, 6> kSchemes = {"http",   "https",  "socks",
                                                               "socks4", "socks5", "socks5h"};
  bool supported = false;
  for (auto s : kSchemes) supported = supported || p.url->scheme == s;
  if (!supported) {
    return UrlCheck::fail(replace_placeholder(
        "不支持的代理协议「{}」；仅支持 http / https / socks4 / socks5 / socks5h", base::cut_echoed_value(p.url->scheme)));
  }
  if (!p.url->host || p.url->host->empty() || !p.url->port) {
    return UrlCheck::fail(
        "代理地址缺少 host 或 port；应为 http(s)://host:port 或 socks5://host:port 形式");
  }
  return UrlCheck::ok(std::move(p.text));
}

UrlCheck validate_encrypted_dns(std::string_view raw) {
  auto p = parse_for_check(
      raw, "加密 DNS 地址不是合法的 URL（{}）；应为 https://host/dns-query 或 tls://host 形式");
  if (p.early) return *p.early;
  if (p.url->scheme != "https" && p.url->scheme != "tls") {
    return UrlCheck::fail(replace_placeholder(
        "加密 DNS 仅支持 https（DoH）与 tls（DoT）协议，当前协议「{}」无效", base::cut_echoed_value(p.url->scheme)));
  }
  if (!p.url->host || p.url->host->empty()) {
    return UrlCheck::fail("加密 DNS 地址缺少 host；应为 https://host/dns-query 或 tls://host 形式");
  }
  return UrlCheck::ok(std::move(p.text));
}

UrlCheck normalize_endpoint(std::string_view raw) {
  auto p = parse_for_check(raw, "不是合法的 URL（{}）；应为 https://host 形式");
  if (p.early) return *p.early;
  if (p.url->scheme != "https") {
    return UrlCheck::fail("端点必须是 https 协议（当前不是 https://）");
  }
  if (!p.url->host || p.url->host->empty()) {
    return UrlCheck::fail("端点缺少合法 host（应为 https://host 形式）");
  }
  while (!p.text.empty() && p.text.back() == '/') p.text.pop_back();
  return UrlCheck::ok(std::move(p.text));
}

std::string normalize_log_level(std::string_view raw) {
  std::string s = lower_trimmed(raw);
  // "warning" is not in this set, so it falls to "info".
  if (s == "off" || s == "trace" || s == "debug" || s == "info" || s == "warn" || s == "error") {
    return s;
  }
  return "info";
}

std::string normalize_app_log_level(std::string_view raw) {
  std::string s = lower_trimmed(raw);
  // Both spellings map to the front end's "warning"; the other words match the service set.
  if (s == "warn" || s == "warning") return "warning";
  if (s == "off" || s == "trace" || s == "debug" || s == "info" || s == "error") return s;
  return "info";
}

}  // namespace orvel::common
