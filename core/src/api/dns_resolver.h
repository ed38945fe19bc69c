// The encrypted DNS resolver: every host name the HTTP client connects to
// is looked up through one configured server, by DNS over HTTPS (through
// curl, straight to the server, never through the proxy) or DNS over TLS
// (OpenSSL), and handed to curl as resolved addresses. A lookup has a fixed
// deadline and never falls back to the system resolver.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/src/config/app_config.h"

namespace orvel::core::api {

class CurlEngine;

inline constexpr std::string_view kDnsTarget = "orvel_core::api::dns";

enum class DnsProtocol { kHttps, kTls };

// The one name server of a resolver.
struct NameServer {
  std::string ip;        // the server's address, as text
  std::uint16_t port = 0;
  DnsProtocol protocol = DnsProtocol::kHttps;
  std::string tls_name;  // the host as written in the setting (after URL normalisation)
  std::string path;      // DoH only: where queries are posted
};

class EncryptedDnsResolver : public std::enable_shared_from_this<EncryptedDnsResolver> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kLookupDeadline{2000};
  static constexpr std::chrono::milliseconds kQueryTimeout{2000};
  static constexpr int kAttempts = 2;

  EncryptedDnsResolver(NameServer server, asio::any_io_executor executor);

  // All addresses of `name` (IPv4 first, IPv6 when there is no IPv4), or
  // an error; an empty list when the server knows the name but has no
  // address for it. Logs its failures at warn.
  asio::awaitable<base::Result<std::vector<std::string>>> resolve(std::string name) const;

  const NameServer& server() const { return server_; }

  // Process exit: ends the DoH transfers (see CurlEngine::shut_down).
  void shut_down() const;

 private:
  struct CacheEntry {
    std::vector<std::string> addresses;
    Clock::time_point expires;
  };

  static asio::awaitable<base::Result<std::vector<std::string>>> run_lookup(
      std::shared_ptr<const EncryptedDnsResolver> self, std::string name);
  asio::awaitable<base::Result<std::vector<std::string>>> lookup(std::string name) const;
  asio::awaitable<base::Result<std::string>> exchange(std::string query, Clock::time_point deadline) const;
  asio::awaitable<base::Result<std::string>> exchange_https(std::string query, Clock::time_point deadline) const;
  asio::awaitable<base::Result<std::string>> exchange_tls(std::string query, Clock::time_point deadline) const;
  std::optional<std::vector<std::string>> cached(const std::string& name) const;
  void remember(const std::string& name, const std::vector<std::string>& addresses, std::uint32_t ttl) const;

  NameServer server_;
  asio::any_io_executor executor_;
  std::shared_ptr<CurlEngine> engine_;  // DoH transfers
  mutable std::mutex cache_mutex_;
  mutable std::map<std::string, CacheEntry> cache_;
};

// True for a host that is an address already: a bracketed IPv6 literal or
// a dotted IPv4 address. No lookup is made for it, nor is it a TLS name.
bool is_ip_literal(std::string_view host);

// The resolver that `encrypted_dns_url` asks for, or none (empty setting,
// or a setting that cannot be used: logged at warn). Blocking: resolves the
// server's own name through the system resolver.
// requires: a Runtime exists.
std::shared_ptr<const EncryptedDnsResolver> build_encrypted_dns_resolver(const AppConfig& config);

}  // namespace orvel::core::api
