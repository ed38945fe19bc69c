/*
 * Resolves host names through one configured encrypted DNS server, and builds that resolver from
 * the app setting. resolve runs lookup as a separate task under a fixed deadline. lookup answers
 * from a TTL cache, or else sends an A query, then an AAAA query when the A answer held no
 * addresses. Each query goes through exchange, which uses DoH through the shared CurlEngine or DoT
 * through an asio TLS stream, and the reply is decoded. Concurrent lookups share the cache, so
 * both cached and remember lock cache_mutex_. build_encrypted_dns_resolver resolves the server's
 * own name once with the system resolver and pins that address.
 */
#include "core/src/api/dns_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <random>

#include "base/ip_addr.h"
#include "base/log.h"
#include "base/text.h"
#include "common/src/util/checks.h"
#include "common/src/util/url.h"
#include "core/src/api/curl_engine.h"
#include "core/src/api/deadline.h"
#include "core/src/api/dns_message.h"
#include "core/src/runtime/runtime.h"

namespace orvel::core::api {
namespace {

// Given to each DoH Transfer. 64 KiB covers any DNS message, whose length fits in 16 bits.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;
// The most names the cache holds; remember evicts an entry when this is reached.
constexpr std::size_t kCacheEntries = 256;
// The cap on a cached TTL, one day in seconds. It is also the starting value of the minimum TTL in
// lookup.
constexpr std::uint32_t kLongestTtl = 86400;

// Makes the query id. Each thread seeds its own generator, so lookups on different threads share
// no generator state. lookup rejects a reply whose id differs.
std::uint16_t random_id() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint16_t>(rng());
}

// "[2001:db8::1]" becomes "2001:db8::1"; any other host is returned unchanged.
std::string unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// The path of an https URL, without query and fragment.
std::string url_path(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  const auto path_at = rest.find_first_of("/?#");
  if (path_at == std::string_view::npos || rest[path_at] != '/') return {};
  rest = rest.substr(path_at);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

// Negative once the deadline has passed; exchange_https clamps the value before handing it to
// curl.
std::chrono::milliseconds left_until(EncryptedDnsResolver::Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - EncryptedDnsResolver::Clock::now());
}

}  // namespace

// A leading bracket is taken as IPv6 without parsing the rest; any other host counts only if it
// parses as IPv4.
bool is_ip_literal(std::string_view host) {
  return host.starts_with('[') || base::parse_ipv4(host).has_value();
}

EncryptedDnsResolver::EncryptedDnsResolver(NameServer server, asio::any_io_executor executor)
    : server_(std::move(server)), executor_(executor), engine_(CurlEngine::create(executor)) {}

void EncryptedDnsResolver::shut_down() const { engine_->shut_down(); }

// Expired entries are removed on read, so even this const lookup modifies the map under the mutex.
// A hit returns a copy of the addresses.
std::optional<std::vector<std::string>> EncryptedDnsResolver::cached(const std::string& name) const {
  std::lock_guard lock(cache_mutex_);
  auto it = cache_.find(name);
  if (it == cache_.end()) return std::nullopt;
  if (it->second.expires <= Clock::now()) {
    cache_.erase(it);
    return std::nullopt;
  }
  return it->second.addresses;
}

void EncryptedDnsResolver::remember(const std::string& name, const std::vector<std::string>& addresses,
                                    std::uint32_t ttl) const {
  // Empty answers and zero TTLs are never cached, so a name with no address is asked again on
  // every lookup.
  if (addresses.empty() || ttl == 0) return;
  std::lock_guard lock(cache_mutex_);
  // When the cache is full, expired entries go first. If none had expired, the entry with the
  // smallest name in map order is dropped to make room.
  if (cache_.size() >= kCacheEntries) {
    const auto now = Clock::now();
    std::erase_if(cache_, [now](const auto& e) { return e.second.expires <= now; });
    if (cache_.size() >= kCacheEntries) cache_.erase(cache_.begin());
  }
  // Example: ttl 300 expires 300 s from now, while ttl 200000 is cut to 86400. A name already
  // cached is overwritten.
  cache_[name] = CacheEntry{addresses, Clock::now() + std::chrono::seconds(std::min(ttl, kLongestTtl))};
}

asio::awaitable<base::Result<std::vector<std::string>>> EncryptedDnsResolver::resolve(std::string name) const {
  // The lookup runs as a task of its own so that the deadline holds however
  // long the server takes; a late answer is dropped.
  // The task keeps the resolver alive, and runs on a strand of its own (the
  // DoT exchange relies on that).
  auto self = shared_from_this();
  auto lookup_task = run_lookup(self, name);
  asio::any_io_executor strand = asio::make_strand(executor_);
  // Each resolve makes a new strand on executor_, so separate lookups can run in parallel. The
  // deadline covers the cache check and every attempt for both query types.
  auto outcome = co_await await_with_deadline(strand, std::move(lookup_task), Clock::now() + kLookupDeadline);
  // An empty outcome means the deadline passed before the task finished.
  if (!outcome) {
    base::log_warn(kDnsTarget, fmt::format("加密 DNS 解析超时（>{}s）{}", kLookupDeadline.count() / 1000, name));
    co_return base::make_error(fmt::format("加密 DNS 解析超时 {}", name),
                               base::ErrorKind::kTimeout | base::ErrorKind::kConnect | base::ErrorKind::kNetwork);
  }
  // The task finished with an error. It is reported as a connection and network failure, kept
  // apart from the timeout above.
  if (!(*outcome)) {
    const std::string text = fmt::format("加密 DNS 解析失败 {}: {}", name, (*outcome).error().message());
    base::log_warn(kDnsTarget, text);
    co_return base::make_error(text, base::ErrorKind::kConnect | base::ErrorKind::kNetwork);
  }
  // No addresses still counts as success: the empty list is returned after the warning.
  if ((*outcome)->empty()) {
    base::log_warn(kDnsTarget, fmt::format("加密 DNS 解析 {} 未返回任何地址", name));
  }
  co_return std::move((*outcome));
}

asio::awaitable<base::Result<std::vector<std::string>>> EncryptedDnsResolver::run_lookup(
    std::shared_ptr<const EncryptedDnsResolver> self, std::string name) {
  co_return co_await self->lookup(std::move(name));
}

asio::awaitable<base::Result<std::vector<std::string>>> EncryptedDnsResolver::lookup(std::string name) const {
  // A cache hit returns without sending any query.
  if (auto hit = cached(name)) co_return std::move(*hit);
  // AAAA is asked only when the A answer gave no address, so a name with both kinds of record
  // returns only IPv4.
  for (const DnsType type : {DnsType::kA, DnsType::kAaaa}) {
    // Each query type gets a fresh id, which is checked against the reply below.
    const std::uint16_t id = random_id();
    auto query = encode_dns_query(id, name, type);
    if (!query) co_return std::unexpected(query.error());
    base::Result<std::string> reply = base::make_error("no attempt made");
    // Up to kAttempts tries, each with its own kQueryTimeout deadline; only the last error is
    // kept. Two 2 s tries can last longer than the 2 s deadline in resolve, and that deadline ends
    // the lookup.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      reply = co_await exchange(*query, Clock::now() + kQueryTimeout);
      if (reply) break;
    }
    if (!reply) co_return std::unexpected(reply.error());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply->data());
    auto message = decode_dns_message({bytes, reply->size()});
    if (!message) co_return std::unexpected(message.error());
    // A reply to another query, or a message that is not a response, is rejected instead of read.
    if (!message->is_response || message->id != id) co_return base::make_error("DNS reply does not answer the query");
    // Rcode 3 means the name does not exist. It fails the lookup without trying AAAA.
    if (message->rcode == 3) co_return base::make_error(fmt::format("no record found for {}", name));
    if (message->rcode != 0) co_return base::make_error(fmt::format("DNS server answered with code {}", message->rcode));
    // Starts at the one-day cap; dns_answer_addresses lowers it to the smallest TTL among the
    // records it used.
    std::uint32_t ttl = kLongestTtl;
    auto addresses = dns_answer_addresses(*message, name, ttl);
    if (!addresses.empty()) {
      remember(name, addresses, ttl);
      co_return addresses;
    }
  }
  // Both query types were answered without an address, so the result is an empty list, which is
  // not cached.
  co_return std::vector<std::string>{};
}

asio::awaitable<base::Result<std::string>> EncryptedDnsResolver::exchange(std::string query,
                                                                         Clock::time_point deadline) const {
  if (server_.protocol == DnsProtocol::kHttps) co_return co_await exchange_https(std::move(query), deadline);
  co_return co_await exchange_tls(std::move(query), deadline);
}

asio::awaitable<base::Result<std::string>> EncryptedDnsResolver::exchange_https(std::string query,
                                                                               Clock::time_point deadline) const {
  // The engine and this coroutine both hold the transfer through the shared_ptr while it runs.
  auto transfer = std::make_shared<Transfer>(kMaxReplyBytes);
  CURL* easy = transfer->easy();
  // The URL names the server by tls_name, so curl sends that name as SNI and verifies the
  // certificate against it. The address comes from the pinned entry below.
  const std::string url = fmt::format("https://{}:{}{}", server_.tls_name, server_.port, server_.path);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // straight to the server
  if (!is_ip_literal(server_.tls_name)) {
    const std::string ip = server_.ip.find(':') != std::string::npos ? "[" + server_.ip + "]" : server_.ip;
    const std::string entry = fmt::format("{}:{}:{}", server_.tls_name, server_.port, ip);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, transfer->keep_list(curl_slist_append(nullptr, entry.c_str())));
  }
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/dns-message");
  headers = curl_slist_append(headers, "Accept: application/dns-message");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->keep_list(headers));
  // CURLOPT_POSTFIELDS does not copy its data, so the body is moved into the transfer and stays
  // there until the transfer ends. The header and resolve lists are kept in the transfer for the
  // same reason.
  const std::string& body = transfer->keep_body(std::move(query));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Sets the time left until the deadline, at least 1 ms, because 0 would mean no timeout to curl.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left_until(deadline).count())));
  apply_tls_roots(easy);
  engine_->start(transfer);
  co_await transfer->wait_done();
  // Transport failures come from the engine's result. An HTTP status other than 200 fails
  // separately below.
  if (auto r = transfer->result(); !r) co_return std::unexpected(r.error());
  if (transfer->head().status != 200) {
    co_return base::make_error(fmt::format("DoH server answered HTTP {}", transfer->head().status));
  }
  // The body is the raw DNS message, which lookup decodes.
  co_return transfer->take_body();
}

asio::awaitable<base::Result<std::string>> EncryptedDnsResolver::exchange_tls(std::string query,
                                                                             Clock::time_point deadline) const {
  auto executor = co_await asio::this_coro::executor;
  // Each exchange creates a new TLS context that verifies the peer against the default trust
  // store.
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_default_verify_paths();  // honours SSL_CERT_FILE / SSL_CERT_DIR
  context.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(executor, context);
  const std::string host = unbracketed(server_.tls_name);
  // SNI carries names only, so it is skipped for an address. The certificate is checked against
  // host in both cases.
  if (!is_ip_literal(server_.tls_name)) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  stream.set_verify_callback(asio::ssl::host_name_verification(host));

  // This task runs on a strand, so the timer cannot close the socket while
  // an operation of ours is being set up.
  asio::steady_timer timer(executor, deadline);
  bool expired = false;
  // At the deadline the handler closes the socket, which makes the pending connect, handshake,
  // read or write throw, and expired tells that case apart in the catch. A cancelled timer calls
  // the handler with an error, and it then does nothing.
  timer.async_wait([&stream, &expired](const std::error_code& ec) {
    if (ec) return;
    expired = true;
    std::error_code ignored;
    stream.lowest_layer().close(ignored);
  });

  try {
    std::error_code ec;
    const auto address = asio::ip::make_address(server_.ip, ec);
    if (ec) co_return base::make_error(fmt::format("bad server address {}", server_.ip));
    co_await stream.lowest_layer().async_connect({address, server_.port}, asio::use_awaitable);
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    // DNS over TCP framing puts a 2-byte big-endian length before the message, so a 40-byte query
    // is prefixed 00 28.
    std::string framed;
    framed.push_back(static_cast<char>(query.size() >> 8));
    framed.push_back(static_cast<char>(query.size() & 0xff));
    framed += query;
    co_await asio::async_write(stream, asio::buffer(framed), asio::use_awaitable);
    std::uint8_t length[2];
    co_await asio::async_read(stream, asio::buffer(length), asio::use_awaitable);
    // The reply is sized from its own 2-byte prefix, so it is at most 65535 bytes, and the second
    // read waits for all of it.
    std::string reply(static_cast<std::size_t>(length[0] << 8 | length[1]), '\0');
    co_await asio::async_read(stream, asio::buffer(reply), asio::use_awaitable);
    // The timer is cancelled before returning so that its handler does not close the socket
    // afterwards.
    timer.cancel();
    std::error_code ignored;
    stream.lowest_layer().close(ignored);
    co_return reply;
  } catch (const std::system_error& e) {
    timer.cancel();
    // A close by the timer arrives as an ordinary system_error, so the flag decides whether it is
    // reported as a timeout.
    if (expired) co_return base::make_error("DoT query timed out", base::ErrorKind::kTimeout);
    co_return base::make_error(fmt::format("DoT query failed: {}", e.code().message()), base::ErrorKind::kNetwork);
  }
}

std::shared_ptr<const EncryptedDnsResolver> build_encrypted_dns_resolver(const AppConfig& config) {
  // Invalid UTF-8 in the setting is replaced before trimming, so validation and logging see valid
  // UTF-8.
  const std::string setting = base::to_valid_utf8_lossy(config.encrypted_dns_url);
  const std::string s(base::trim(setting));
  // An empty setting means no encrypted DNS: the function returns nullptr without a warning.
  if (s.empty()) return nullptr;
  if (auto check = common::validate_encrypted_dns(s); check.error) {
    base::log_warn(kDnsTarget, fmt::format("加密 DNS 地址格式非法，已忽略：{}", s));
    return nullptr;
  }
  auto url = common::parse_url(s);
  if (!url || !url->host || url->host->empty()) {
    base::log_warn(kDnsTarget, fmt::format("加密 DNS 地址格式非法，已忽略：{}", s));
    return nullptr;
  }
  NameServer server;
  const bool https = url->scheme == "https";
  // Any scheme other than https selects DoT.
  server.protocol = https ? DnsProtocol::kHttps : DnsProtocol::kTls;
  // Default ports are 443 for DoH and 853 for DoT.
  server.port = url->port.value_or(https ? 443 : 853);
  server.tls_name = *url->host;
  if (https) {
    server.path = url_path(s);
    if (server.path.empty() || server.path == "/") server.path = "/dns-query";
  }
  const std::string host = unbracketed(server.tls_name);
  if (is_ip_literal(server.tls_name)) {
    server.ip = host;
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A blocking system lookup of the server itself, made once here. The port is passed so the
    // results are stream addresses for it.
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(server.port).c_str(), &hints, &found);
    if (rc != 0) {
      base::log_warn(kDnsTarget, fmt::format("加密 DNS host 解析失败，已忽略：{}（{}）", s, ::gai_strerror(rc)));
      return nullptr;
    }
    char text[INET6_ADDRSTRLEN] = {};
    // Takes the first IPv4 or IPv6 result in the order getaddrinfo returns them; the loop stops
    // once text holds an address.
    for (auto* ai = found; ai && !text[0]; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
      } else if (ai->ai_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text);
      }
    }
    ::freeaddrinfo(found);
    // Text stays empty when no result has either family.
    if (!text[0]) {
      base::log_warn(kDnsTarget, fmt::format("加密 DNS host 无法解析为 IP，已忽略：{}", s));
      return nullptr;
    }
    server.ip = text;
  }
  const char* label = https ? "DoH" : "DoT";
  // The resolver runs on the current runtime's executor, which is why a Runtime must exist.
  auto resolver = std::make_shared<EncryptedDnsResolver>(server, current_runtime().executor());
  base::log_info(kDnsTarget, fmt::format("已启用加密 DNS（{}）：{}（{}）:{}", label, server.tls_name, server.ip, server.port));
  return resolver;
}

}  // namespace orvel::core::api
