// The HTTP client through which every request of the service goes, and the
// process-wide slot that holds it.
//
// An HttpClient is built once from the network settings (proxy, encrypted
// DNS) and is immutable afterwards; HTTP_CLIENT holds the current one and is
// replaced whole when those settings change. Requests in flight keep the
// client they took. All clients share COOKIE_JAR.
//
// Sending runs on the runtime: curl's multi interface is driven by the
// event loop (see curl_engine.h), so a request never holds a thread while it
// waits. send() completes when the response head has arrived; the body keeps
// arriving into the response and is read with bytes() or text().
//
// Redirects are followed here, hop by hop: never from https to http, and
// never to an internal address (internal_address.h), whether written so or
// resolved so, unless the configured forum itself is at one.
//
// Every send goes through the client's one middleware, RetryUnlessSkipped:
// requests marked with SkipRetry are sent once, all others go through the
// retry layer (exponential backoff with full jitter, Retry-After honoured up
// to the longest interval).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/slot.h"
#include "core/src/api/curl_engine.h"
#include "core/src/runtime/semaphore.h"
#include "core/src/config/app_config.h"

namespace orvel::core::api {

class EncryptedDnsResolver;

inline constexpr std::string_view kClientTarget = "orvel_core::api::client";

// Response bodies are refused as soon as they grow past these (decoded)
// sizes: the forum's JSON replies are far smaller, images somewhat larger.
inline constexpr std::size_t kJsonBodyCap = std::size_t{8} << 20;
inline constexpr std::size_t kImageBodyCap = std::size_t{64} << 20;

inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};
inline constexpr std::chrono::milliseconds kConnectTimeout{5'000};
inline constexpr int kMaxRedirects = 5;

// A request extension: send exactly once, without the retry layer.
struct SkipRetry {};

struct RequestExtensions {
  std::optional<SkipRetry> skip_retry;
};

struct HttpRequest {
  using Clock = std::chrono::steady_clock;

  std::string method = "GET";
  std::string url;
  HeaderList headers;                // sent as given, besides the cookie jar's
  std::optional<std::string> body;   // with its Content-Type among `headers`
  // Set: the request speaks for this one identity. The text goes out as
  // its Cookie header (to the origin first asked only, not across a
  // redirect that changes scheme, host or port), and the shared jar is
  // neither read nor written for it, so no other request is ever sent under
  // this identity.
  std::optional<std::string> own_cookie;
  std::optional<std::chrono::milliseconds> timeout;  // per attempt; default kRequestTimeout
  std::size_t body_cap = kJsonBodyCap;
  // Nothing (waiting for a permit, a retry, a back-off) goes past this.
  std::optional<Clock::time_point> deadline;
  // Set: each attempt takes a permit of this gate before it is sent and
  // gives it back once its response head arrived or it failed. Back-off
  // waits between attempts hold none, so a stalled server cannot keep the
  // gate shut for other requests. requires: the gate outlives the send.
  Semaphore* gate = nullptr;
  RequestExtensions extensions;
};

// A response whose head has arrived. Move-only; dropping it unread stops
// the transfer.
class HttpResponse {
 public:
  HttpResponse(std::shared_ptr<CurlEngine> engine, std::shared_ptr<Transfer> transfer);
  HttpResponse(HttpResponse&&) noexcept = default;
  HttpResponse& operator=(HttpResponse&&) noexcept = default;
  ~HttpResponse();

  long status() const { return transfer_->head().status; }
  // The URL that answered (after redirects).
  const std::string& url() const { return transfer_->head().url; }
  const HeaderList& headers() const { return transfer_->head().headers; }
  const std::string* header(std::string_view lower_case_name) const {
    return transfer_->head().header(lower_case_name);
  }

  // The whole body, or the transfer's error (cut off, too large, timed out).
  // Call once.
  asio::awaitable<base::Result<std::string>> bytes();
  // The body as text in UTF-8: decoded by the charset that the
  // Content-Type names (UTF-8 when it names none, or one unknown here),
  // invalid sequences replaced.
  asio::awaitable<base::Result<std::string>> text();

 private:
  std::shared_ptr<CurlEngine> engine_;
  std::shared_ptr<Transfer> transfer_;
};

struct RetryPolicy {
  int max_retries = 3;
  std::chrono::milliseconds min_interval{1'000};
  std::chrono::milliseconds max_interval{30'000};
  unsigned base = 2;
};

// Whether an outcome may be retried: statuses 408, 429 and 5xx, and
// failures to connect, time-outs and connections that broke.
bool is_transient_status(long status);
bool is_transient_failure(const base::Error& error);

using SendStage = std::function<asio::awaitable<base::Result<HttpResponse>>(HttpRequest)>;

class RetryMiddleware {
 public:
  explicit RetryMiddleware(RetryPolicy policy) : policy_(policy) {}
  asio::awaitable<base::Result<HttpResponse>> handle(HttpRequest request, const SendStage& next) const;
  const RetryPolicy& policy() const { return policy_; }

 private:
  RetryPolicy policy_;
};

class RetryUnlessSkipped {
 public:
  explicit RetryUnlessSkipped(std::shared_ptr<const RetryMiddleware> retry) : retry_(std::move(retry)) {}
  asio::awaitable<base::Result<HttpResponse>> handle(HttpRequest request, const SendStage& next) const;

 private:
  std::shared_ptr<const RetryMiddleware> retry_;
};

// The proxy a client sends through.
struct ProxyConfig {
  std::string url;  // scheme://host:port
  std::optional<std::pair<std::string, std::string>> basic_auth;
};

class HttpClient {
 public:
  struct Parts {
    std::optional<ProxyConfig> proxy;
    std::shared_ptr<const EncryptedDnsResolver> resolver;
    RetryPolicy retry;
  };

  // requires: a Runtime exists (the client runs on its event loop).
  explicit HttpClient(Parts parts);

  // Sends through the middleware chain.
  asio::awaitable<base::Result<HttpResponse>> send(HttpRequest request) const;

  const std::optional<ProxyConfig>& proxy() const { return proxy_; }
  bool has_encrypted_dns() const { return resolver_ != nullptr; }

  // Process exit: ends the client's transfers (see CurlEngine::shut_down).
  void shut_down() const;

 private:
  // One attempt under the request's gate.
  asio::awaitable<base::Result<HttpResponse>> attempt(HttpRequest request) const;
  // One attempt: the exchange, following at most kMaxRedirects redirects.
  asio::awaitable<base::Result<HttpResponse>> execute(HttpRequest request) const;
  base::Result<std::shared_ptr<Transfer>> prepare(const HttpRequest& request, std::string_view url,
                                                  std::chrono::milliseconds time_left) const;

  std::shared_ptr<CurlEngine> engine_;
  std::optional<ProxyConfig> proxy_;
  std::shared_ptr<const EncryptedDnsResolver> resolver_;
  RetryUnlessSkipped chain_;
};

// Builds a client from the configuration: manual proxy, else the system
// proxy, else none; the encrypted DNS resolver when one is configured.
// Blocking (it may run the desktop's settings tool and resolve the DNS
// server's name): run-time callers run it on the blocking pool.
base::Result<std::shared_ptr<const HttpClient>> build_http_client(const AppConfig& config);

// HTTP_CLIENT's first value: the client of AppConfig{}. Panics when even
// that cannot be built.
std::shared_ptr<const HttpClient> default_http_client();

// The current client, filling the slot first when needed; null once
// release_http_client was called (callers answer an error then).
std::shared_ptr<const HttpClient> current_http_client();

// Shutdown: ends the current client's transfers and empties HTTP_CLIENT for
// good (a client built later is dropped instead of stored), so that the
// client (which runs on the runtime's event loop) is gone before the
// runtime is. requires: the runtime's workers are still running.
void release_http_client();

// Start-up: replaces the default client with one built from
// GLOBAL_SETTINGS. Never fails; logs its outcome.
void init_http_client();

// After a network setting changed: builds on the blocking pool and swaps
// the result in, or keeps the old client. Logs its outcome. The settings
// come by pointer: g++ 12 copies a coroutine's by-value class parameter
// bytewise in some calls, which an object holding strings does not survive.
asio::awaitable<void> rebuild_http_client(std::shared_ptr<const AppConfig> config);

extern base::Slot<HttpClient> HTTP_CLIENT;

// Tests shorten the back-off of clients built after this call.
void set_retry_policy_for_testing(const RetryPolicy& policy);

}  // namespace orvel::core::api
