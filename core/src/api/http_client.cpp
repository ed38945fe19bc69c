/*
 * Sends HTTP requests through libcurl. send hands each request to the retry layer, which
 * repeatedly calls attempt; attempt takes an optional concurrency permit and runs execute, which
 * follows redirects itself hop by hop. On each hop it resolves names through the encrypted DNS
 * resolver when there is one, and it refuses https-to-http steps and internal targets. A response
 * keeps the engine and its transfer, so the body is read later through bytes or text and is
 * aborted if the response is dropped. One process-wide client lives in HTTP_CLIENT: it is filled
 * lazily with a default client, replaced by init or rebuild from settings, and emptied by
 * release_http_client, after which nothing fills it again.
 */
#include "core/src/api/http_client.h"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cctype>
#include <limits>
#include <ctime>
#include <mutex>
#include <random>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "base/log.h"
#include "base/panic.h"
#include "base/text.h"
#include "common/src/util/checks.h"
#include "common/src/util/url.h"
#include "core/src/api/cookie_jar.h"
#include "core/src/api/dns_resolver.h"
#include "core/src/api/internal_address.h"
#include "core/src/api/system_proxy.h"
#include "core/src/config/forum_site.h"
#include "core/src/config/settings.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/runtime/runtime.h"

namespace orvel::core::api {

// Read through current_http_client, replaced by publish_client and emptied by release_http_client.
base::Slot<HttpClient> HTTP_CLIENT;

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_policy_mutex;
// Copied into each client when it is built, so a change reaches only clients built afterwards.
RetryPolicy g_policy;  // what new clients retry with

RetryPolicy retry_policy() {
  std::lock_guard lock(g_policy_mutex);
  return g_policy;
}

std::string trimmed(std::string_view s) {
  // Bytes that are not valid UTF-8 are replaced lossily before trimming, so a config value with
  // stray bytes still yields valid text.
  if (base::is_valid_utf8(s)) return std::string(base::trim(s));
  const std::string repaired = base::to_valid_utf8_lossy(s);
  return std::string(base::trim(repaired));
}

// Proxy addresses may carry credentials as userinfo; those never reach a
// log line.
std::string redact_userinfo(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority);
  const auto at = url.rfind('@', authority_end == std::string_view::npos ? url.size() : authority_end);
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return fmt::format("{}***@{}", url.substr(0, authority), url.substr(at + 1));
}

// The parts of a URL that curl will connect to.
struct Endpoint {
  std::string scheme;
  std::string host;  // IPv6 literals in brackets, as in the URL
  std::string port;
};

base::Result<Endpoint> endpoint_of(std::string_view url, unsigned flags = 0) {
  CURLU* u = curl_url();
  const std::string text(url);
  Endpoint out;
  auto part = [u](CURLUPart which, unsigned f) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u, which, &value, f) != CURLUE_OK) return std::nullopt;
    std::string s(value);
    curl_free(value);
    return s;
  };
  // The handle is cleaned up on every path before returning.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) {
    curl_url_cleanup(u);
    return base::make_error(fmt::format("builder error: invalid URL {}", text));
  }
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  // Any part curl cannot give, such as a missing host, fails with the same invalid-URL error.
  if (!scheme || !host || !port) return base::make_error(fmt::format("builder error: invalid URL {}", text));
  out.scheme = *scheme;
  out.host = *host;
  out.port = *port;
  return out;
}

// The absolute target of a Location header relative to the URL that sent it.
base::Result<std::string> resolve_location(std::string_view base, std::string_view location) {
  CURLU* u = curl_url();
  const std::string base_text(base);
  const std::string loc(location);
  std::string out;
  bool ok = curl_url_set(u, CURLUPART_URL, base_text.c_str(), 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, loc.c_str(), 0) == CURLUE_OK;
  char* value = nullptr;
  if (ok && curl_url_get(u, CURLUPART_URL, &value, 0) == CURLUE_OK) {
    out = value;
    curl_free(value);
  } else {
    ok = false;
  }
  curl_url_cleanup(u);
  if (!ok) return base::make_error(fmt::format("error following redirect for url ({}): invalid location", base));
  return out;
}

// Accepts delta seconds or an HTTP date, capped at one day. "120" gives 120000 ms, a date already
// past gives 0, and anything else gives nothing. Text such as "12abc" fails the whole-string check
// and is then tried as a date.
std::optional<std::chrono::milliseconds> retry_after(const HttpResponse& response) {
  const std::string* value = response.header("retry-after");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  if (ec == std::errc() && end == value->data() + value->size()) {
    return std::chrono::milliseconds(std::min<std::uint64_t>(seconds, 86400) * 1000);
  }
  const time_t when = curl_getdate(value->c_str(), nullptr);
  if (when < 0) return std::nullopt;
  const time_t now = std::time(nullptr);
  return std::chrono::milliseconds(when > now ? std::min<std::int64_t>(when - now, 86400) * 1000 : 0);
}

// Full jitter. The interval starts at min_interval, is multiplied by base once per retry already
// made, and is capped at max_interval; the wait is then drawn uniformly from [0, interval).
// Example: 100 ms, base 2, three retries give 800 ms, so a wait below 800 ms. The generator is
// thread_local, so threads never share it.
std::chrono::milliseconds backoff(const RetryPolicy& policy, int retries_made) {
  double interval = static_cast<double>(policy.min_interval.count());
  for (int i = 0; i < retries_made; ++i) interval *= policy.base;
  interval = std::min(interval, static_cast<double>(policy.max_interval.count()));
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(0.0, interval);
  return std::chrono::milliseconds(static_cast<std::int64_t>(jitter(rng)));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Redirects may lead to internal addresses only when the configured forum
// itself is at one (a forum run on this machine or network, as in tests).
bool internal_redirects_allowed() {
  // Without loaded settings, internal redirects are refused.
  const auto config = GLOBAL_SETTINGS.load();
  if (!config) return false;
  auto base = endpoint_of(effective_base_api_url(*config));
  return base && is_internal_host(base->host);
}

base::Error redirect_refused(std::string_view url, std::string_view why) {
  return base::Error(fmt::format("error following redirect for url ({}): {}", url, why));
}

base::Error timed_out(std::string_view url) {
  return base::Error(fmt::format("error sending request for url ({}): operation timed out", url),
                     base::ErrorKind::kTimeout | base::ErrorKind::kNetwork);
}

// The charset a Content-Type value names, lower-cased; empty when none.
std::string charset_of(const std::string* content_type) {
  // Example: "text/html; Charset=\"GBK\"" gives "gbk". Each ";"-separated parameter is examined in
  // turn; a parameter without "=" is skipped, and the first charset parameter wins.
  if (!content_type) return {};
  std::string_view params(*content_type);
  auto semi = params.find(';');
  while (semi != std::string_view::npos) {
    params = params.substr(semi + 1);
    semi = params.find(';');
    const std::string_view param = base::trim(params.substr(0, semi));
    const auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(base::trim(param.substr(0, eq)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "charset") continue;
    std::string_view value = base::trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    std::string out(value);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  return {};
}

// The body in UTF-8, decoded from `charset`, invalid sequences replaced;
// nothing when the charset is unknown.
std::optional<std::string> decode_charset(std::string_view body, const std::string& charset) {
  // Larger bodies are not converted, which keeps the int32 sizes ICU takes, including n*3+1 below,
  // from overflowing. text then falls back to the UTF-8 path.
  if (body.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::u16string wide(body.size() + 16, u'\0');  // no charset takes fewer bytes than UTF-16 units
  const std::int32_t n = ucnv_toUChars(converter, wide.data(), static_cast<std::int32_t>(wide.size()), body.data(),
                                       static_cast<std::int32_t>(body.size()), &status);
  ucnv_close(converter);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  out.reserve(static_cast<std::size_t>(n) * 3);
  std::int32_t needed = 0;
  status = U_ZERO_ERROR;
  // One UTF-16 unit becomes at most 3 UTF-8 bytes (a surrogate pair, 2 units, becomes 4), plus
  // room for the terminator. Unpaired surrogates become U+FFFD.
  out.resize(static_cast<std::size_t>(n) * 3 + 1);
  u_strToUTF8WithSub(out.data(), static_cast<std::int32_t>(out.size()), &needed, wide.data(), n, 0xFFFD, nullptr,
                     &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Shrinks the buffer to the bytes actually written.
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

}  // namespace

// ---- HttpResponse ----

HttpResponse::HttpResponse(std::shared_ptr<CurlEngine> engine, std::shared_ptr<Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {}

HttpResponse::~HttpResponse() {
  // Stops the body if it is still coming; a finished transfer is left alone.
  if (engine_ && transfer_) engine_->abort(transfer_, base::Error("response dropped"));
}

// Waits for the whole transfer and returns either its failure or the collected body.
asio::awaitable<base::Result<std::string>> HttpResponse::bytes() {
  co_await transfer_->wait_done();
  if (auto r = transfer_->result(); !r) co_return std::unexpected(r.error());
  co_return transfer_->take_body();
}

// The charset is read from the headers before the body is awaited. A declared charset other than
// UTF-8 is decoded through ICU; an unknown charset, or one that fails to decode, falls through to
// the UTF-8 check, where invalid bytes are replaced.
asio::awaitable<base::Result<std::string>> HttpResponse::text() {
  const std::string charset = charset_of(header("content-type"));
  auto body = co_await bytes();
  if (!body) co_return body;
  if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
    if (auto decoded = decode_charset(*body, charset)) co_return std::move(*decoded);
  }
  if (base::is_valid_utf8(*body)) co_return body;
  co_return base::to_valid_utf8_lossy(*body);
}

// ---- retry layer ----

bool is_transient_status(long status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// Only network and timeout failures are retried; URL, redirect and permit errors are returned at
// once.
bool is_transient_failure(const base::Error& error) { return error.is_network() || error.is_timeout(); }

// Each pass sends once. A 2xx response returns immediately; any other status or failure is retried
// only when it is transient, retries remain and the wait still fits before the deadline. A
// non-transient status comes back as a response, not as an error. With max_retries 2, at most
// three attempts are made.
asio::awaitable<base::Result<HttpResponse>> RetryMiddleware::handle(HttpRequest request, const SendStage& next) const {
  int retries = 0;
  for (;;) {
    auto outcome = co_await next(request);
    bool transient = false;
    std::optional<std::chrono::milliseconds> wait;
    if (outcome) {
      if (outcome->status() >= 200 && outcome->status() <= 299) co_return outcome;
      transient = is_transient_status(outcome->status());
      // The server's Retry-After is honoured, but never beyond max_interval.
      if (auto after = retry_after(*outcome)) wait = std::min(*after, policy_.max_interval);
    } else {
      transient = is_transient_failure(outcome.error());
    }
    if (!wait) wait = backoff(policy_, retries);
    // A wait that would end at or after the deadline stops the loop now rather than sleeping into
    // a certain timeout.
    const bool out_of_time = request.deadline && Clock::now() + *wait >= *request.deadline;
    if (!transient || retries >= policy_.max_retries || out_of_time) {
      // Only errors get the retry count as context; a final response is returned as it is.
      if (!outcome && retries > 0) {
        co_return std::unexpected(
            std::move(outcome.error()).context(fmt::format("Request failed after {} retries", retries)));
      }
      co_return outcome;
    }
    base::log_debug("http_retry", "retrying request",
                    {{"url", request.url}, {"retries", retries}, {"wait_ms", static_cast<std::int64_t>(wait->count())}});
    { auto dropped = std::move(outcome); }  // frees the connection before the wait
    co_await sleep_for(*wait);
    ++retries;
  }
}

asio::awaitable<base::Result<HttpResponse>> RetryUnlessSkipped::handle(HttpRequest request,
                                                                       const SendStage& next) const {
  // Requests that opt out are sent exactly once.
  if (request.extensions.skip_retry) co_return co_await next(std::move(request));
  co_return co_await retry_->handle(std::move(request), next);
}

// ---- HttpClient ----

HttpClient::HttpClient(Parts parts)
    : engine_(CurlEngine::create(current_runtime().executor())),
      proxy_(std::move(parts.proxy)),
      resolver_(std::move(parts.resolver)),
      chain_(std::make_shared<const RetryMiddleware>(parts.retry)) {}

// Stops the engine's transfers and, when present, the resolver.
void HttpClient::shut_down() const {
  engine_->shut_down();
  if (resolver_) resolver_->shut_down();
}

asio::awaitable<base::Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  // Each retry goes through attempt again, so it waits for a fresh permit.
  SendStage next = [this](HttpRequest r) { return attempt(std::move(r)); };
  co_return co_await chain_.handle(std::move(request), next);
}

asio::awaitable<base::Result<HttpResponse>> HttpClient::attempt(HttpRequest request) const {
  if (!request.gate) co_return co_await execute(std::move(request));
  // The wait for a permit is bounded by the request's deadline; running out of time is reported as
  // a timeout.
  auto permit = co_await request.gate->acquire(request.deadline);
  if (!permit) co_return base::make_error("等待请求并发许可超时", base::ErrorKind::kTimeout);
  co_return co_await execute(std::move(request));  // the head is here, or the attempt failed: the permit goes
}

// Builds a new transfer for one hop. The header list and the body are handed to the transfer
// through keep_list and keep_body because curl keeps pointers to them, not copies, so they must
// live as long as the transfer does.
base::Result<std::shared_ptr<Transfer>> HttpClient::prepare(const HttpRequest& request, std::string_view url,
                                                            std::chrono::milliseconds time_left) const {
  auto transfer = std::make_shared<Transfer>(request.body_cap);
  CURL* easy = transfer->easy();
  const std::string url_text(url);
  curl_easy_setopt(easy, CURLOPT_URL, url_text.c_str());
  // Only the web's own protocols, also after a redirect.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, so each hop can be resolved
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  // Curl reads a timeout of 0 as no limit, so at least 1 ms is set.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(time_left.count())));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate, br");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  apply_tls_roots(easy);
  // No own cookie means the shared jar. An empty own cookie sends no cookie at all. Any other
  // value sends only that cookie.
  if (!request.own_cookie) COOKIE_JAR.attach(easy);
  else if (!request.own_cookie->empty()) curl_easy_setopt(easy, CURLOPT_COOKIE, request.own_cookie->c_str());

  // An empty proxy also keeps curl away from the environment's proxy
  // variables, which the service never uses.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy_ ? proxy_->url.c_str() : "");
  if (proxy_ && proxy_->basic_auth) {
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy_->basic_auth->first.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy_->basic_auth->second.c_str());
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
  }
  // No "Expect: 100-continue" round trip before a body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->keep_list(headers));

  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // POST uses curl's own method; other methods are set by name and carry a body only when the
    // request has one. A POST without a body sends an empty one.
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body || request.method == "POST") {
      const std::string& body = transfer->keep_body(request.body.value_or(std::string()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }
  return transfer;
}

asio::awaitable<base::Result<HttpResponse>> HttpClient::execute(HttpRequest request) const {
  // One deadline covers every hop, so following redirects never extends the time a request may
  // take.
  Clock::time_point deadline = Clock::now() + request.timeout.value_or(kRequestTimeout);
  if (request.deadline) deadline = std::min(deadline, *request.deadline);

  std::optional<Endpoint> proxy_endpoint;
  if (proxy_) {
    // If the proxy URL does not parse, the lookup below falls back to the target's host.
    auto e = endpoint_of(proxy_->url, CURLU_NON_SUPPORT_SCHEME);
    if (e) proxy_endpoint = std::move(*e);
  }

  std::string url = request.url;
  std::string from;  // the URL that redirected here
  // Computed at most once per call and only when a redirect arrives, so plain requests never read
  // the settings.
  std::optional<bool> internal_allowed;  // settled at the first redirect
  for (int hop = 0;; ++hop) {
    auto target = endpoint_of(url);
    if (!target) co_return std::unexpected(target.error());
    // Checked again on every hop, because the URL changes with each redirect.
    if (target->scheme != "http" && target->scheme != "https") {
      co_return base::make_error(fmt::format("builder error: URL scheme is not allowed for url ({})", url));
    }

    // With encrypted DNS every name curl would look up is looked up here
    // first and handed over, so curl never asks the system resolver: the
    // proxy's name when there is a proxy (it resolves the target itself),
    // else the target's.
    std::string resolve_entry;
    if (resolver_) {
      const Endpoint& lookup = proxy_endpoint ? *proxy_endpoint : *target;
      if (!is_ip_literal(lookup.host)) {
        auto addresses = co_await resolver_->resolve(lookup.host);
        if (!addresses) {
          co_return std::unexpected(std::move(addresses.error())
                                        .context(fmt::format("error sending request for url ({})", url)));
        }
        if (addresses->empty()) {
          co_return base::make_error(
              fmt::format("error sending request for url ({}): dns error: no addresses for {}", url, lookup.host),
              base::ErrorKind::kConnect | base::ErrorKind::kNetwork);
        }
        std::string list;
        for (const auto& a : *addresses) {
          if (!list.empty()) list += ',';
          list += a.find(':') != std::string::npos ? "[" + a + "]" : a;
        }
        resolve_entry = fmt::format("{}:{}:{}", lookup.host, lookup.port, list);
      }
    }

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline spent on earlier hops or lookups fails before anything is sent.
    if (left.count() <= 0) co_return std::unexpected(timed_out(url));
    auto transfer = prepare(request, url, left);
    if (!transfer) co_return std::unexpected(transfer.error());
    if (!resolve_entry.empty()) {
      curl_easy_setopt((*transfer)->easy(), CURLOPT_RESOLVE,
                       (*transfer)->keep_list(curl_slist_append(nullptr, resolve_entry.c_str())));
    }
    // A name the redirect gave may resolve to an internal address; through
    // a proxy the proxy resolves it, and the written host was checked.
    if (hop > 0 && !*internal_allowed && !proxy_) (*transfer)->refuse_internal_peer();
    engine_->start(*transfer);
    // A false head wait means the transfer ended before any headers arrived. Waiting for it to
    // finish makes its result final, and a peer refused as internal is reported against the URL
    // that redirected here.
    if (!co_await (*transfer)->wait_head()) {
      co_await (*transfer)->wait_done();
      if (const std::string& peer = (*transfer)->refused_peer(); !peer.empty()) {
        co_return std::unexpected(
            redirect_refused(from, fmt::format("redirect to an internal address is not allowed ({})", peer)));
      }
      co_return std::unexpected((*transfer)->result().error());
    }

    // From here the response owns the transfer: returning it hands the body to the caller, while a
    // redirect destroys it at the end of the pass and aborts its body.
    HttpResponse response(engine_, *transfer);
    const long status = response.status();
    const std::string* location = response.header("location");
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // A redirect status without a Location header is returned as an ordinary response.
    if (!redirect || !location) co_return response;
    // Hops count from 0, so kMaxRedirects redirects are followed and the next one fails.
    if (hop >= kMaxRedirects) {
      co_return base::make_error(fmt::format("error following redirect for url ({}): too many redirects", url));
    }
    // Relative locations are resolved against the URL curl reports for the response, or the
    // requested URL when it reports none.
    auto next = resolve_location(response.url().empty() ? url : response.url(), *location);
    if (!next) co_return std::unexpected(next.error());
    auto next_endpoint = endpoint_of(*next);
    if (!next_endpoint || (next_endpoint->scheme != "http" && next_endpoint->scheme != "https")) {
      co_return base::make_error(
          fmt::format("error following redirect for url ({}): URL scheme is not allowed", url));
    }
    // The forum speaks https only: a step down to plain http would send the
    // identity cookie, and everything else, in clear text.
    if (target->scheme == "https" && next_endpoint->scheme == "http") {
      co_return std::unexpected(redirect_refused(url, "redirect from https to http is not allowed"));
    }
    if (!internal_allowed) internal_allowed = internal_redirects_allowed();
    if (!*internal_allowed && is_internal_host(next_endpoint->host)) {
      co_return std::unexpected(redirect_refused(
          url, fmt::format("redirect to an internal address is not allowed ({})", next_endpoint->host)));
    }
    // An identity of its own stays with the origin it was meant for.
    if (request.own_cookie && (next_endpoint->scheme != target->scheme || next_endpoint->host != target->host ||
                               next_endpoint->port != target->port)) {
      // An empty own cookie means no cookie at all in prepare, so neither the own cookie nor the
      // jar's cookies reach another origin.
      request.own_cookie = std::string();
    }
    // 303 always, and 301/302 after a POST, continue as a GET without body;
    // 307 and 308 repeat the request as it was.
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      // HEAD stays HEAD; only its body, if any, is dropped.
      if (request.method != "HEAD") request.method = "GET";
      request.body.reset();
    }
    // Kept so that a refusal on the next hop can name the URL that redirected.
    from = std::move(url);
    url = std::move(*next);
  }
}

// ---- building ----

namespace {

std::optional<ProxyConfig> manual_proxy(const AppConfig& config) {
  // The URL and the user name are trimmed, but the password is used exactly as configured.
  const std::string u = trimmed(config.proxy_url);
  if (u.empty()) return std::nullopt;
  const std::string user = trimmed(config.proxy_username);
  const std::string& pass = config.proxy_password;

  std::string c = u;
  std::string lowered = u;
  for (char& ch : lowered) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  if (const auto at = lowered.find("socks:"); at != std::string::npos) c = u.substr(0, at) + "socks5" + u.substr(at + 5);

  // The address check also refuses an address without host or port (a
  // default port counts as none); that case is reported as such.
  const auto check = common::validate_proxy_url(c);
  // The missing-host-or-port case is recognised by the start of the validator's message.
  const bool lacks_host_or_port = check.error && check.error->starts_with("代理地址缺少 host 或 port");
  if (check.error && !lacks_host_or_port) {
    base::log_warn(kClientTarget, "代理地址格式非法，配置无效已忽略", {{"url", redact_userinfo(u)}});
    return std::nullopt;
  }
  auto parsed = common::parse_url(c);
  // A URL that lacks a host or port, fails to parse or has an empty host is ignored with the
  // missing-host-or-port warning.
  if (lacks_host_or_port || !parsed || !parsed->host || parsed->host->empty() || !parsed->port) {
    base::log_warn(kClientTarget, "代理地址缺少 host 或 port，配置无效已忽略", {{"url", redact_userinfo(u)}});
    return std::nullopt;
  }
  // Curl must accept the URL as well, since it is the one that will connect through it.
  if (auto e = endpoint_of(c, CURLU_NON_SUPPORT_SCHEME); !e) {
    base::log_warn(kClientTarget, "代理地址无效，配置无效已忽略",
                   {{"error", e.error().message()}, {"url", redact_userinfo(c)}});
    return std::nullopt;
  }
  ProxyConfig proxy{c, std::nullopt};
  // Basic auth is set only for a non-empty user; an empty password is allowed.
  if (!user.empty()) proxy.basic_auth = std::pair{user, pass};
  base::log_info(kClientTarget, "已应用自定义代理",
                 {{"proxy", redact_userinfo(c)}, {"auth", user.empty() ? "none" : "basic"}});
  return proxy;
}

std::optional<ProxyConfig> system_proxy(const AppConfig& config) {
  // Consulted only when no manual proxy was accepted.
  if (!config.use_system_proxy) return std::nullopt;
  auto desktop = read_system_proxy();
  if (!desktop) {
    base::log_warn(kClientTarget, "读取系统代理设置失败，已忽略", {{"error", desktop.error().message()}});
    return std::nullopt;
  }
  // Only a manual desktop proxy with a host and a nonzero port is used; anything else means a
  // direct connection.
  if (!desktop->manual || desktop->host.empty() || desktop->port == 0) return std::nullopt;
  const std::string p = fmt::format("http://{}:{}", desktop->host, desktop->port);
  auto e = endpoint_of(p);
  // The port range is checked separately from the URL parse, and each failure gets its own warning
  // text.
  if (!e || desktop->port < 0 || desktop->port > 65535) {
    base::log_warn(kClientTarget, "系统代理地址无效，已忽略",
                   {{"error", e ? std::string("invalid port number") : e.error().message()},
                    {"url", redact_userinfo(p)}});
    return std::nullopt;
  }
  base::log_info(kClientTarget, "已按系统代理设置转发流量", {{"proxy", redact_userinfo(p)}});
  return ProxyConfig{p, std::nullopt};
}

// Consumed either by the lazy default fill or by release_http_client, so after release the lazy
// fill never runs.
std::once_flag g_slot_filled;
// Serialises putting a client into the slot against emptying it at
// shutdown, so that a client built late is never stored after release.
std::mutex g_slot_mutex;

// Puts a freshly built client into the slot, unless shutdown already
// emptied it: then the new client, which never sent anything, is dropped.
bool publish_client(std::shared_ptr<const HttpClient> client) {
  // Runs the lazy fill first, so the default client can never land in the slot after this one.
  // After that, an empty slot can only mean release already ran.
  current_http_client();
  std::lock_guard lock(g_slot_mutex);
  if (!HTTP_CLIENT.load()) return false;
  HTTP_CLIENT.store(std::move(client));
  return true;
}

}  // namespace

base::Result<std::shared_ptr<const HttpClient>> build_http_client(const AppConfig& config) {
  HttpClient::Parts parts;
  parts.proxy = manual_proxy(config);
  // A manual proxy takes precedence over the system proxy.
  if (!parts.proxy) parts.proxy = system_proxy(config);
  parts.resolver = build_encrypted_dns_resolver(config);
  parts.retry = retry_policy();
  // Client construction may throw, for example when the engine cannot start; the exception becomes
  // an error here.
  try {
    return std::make_shared<const HttpClient>(std::move(parts));
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(e.what()).context("创建 HTTP 客户端失败，请检查代理/DNS 配置"));
  }
}

std::shared_ptr<const HttpClient> default_http_client() {
  // Built from default settings; a failure here panics, since nothing else could serve requests.
  auto client = build_http_client(AppConfig{});
  if (!client) {
    base::panic(fmt::format("创建 HTTP 客户端失败（代理/DNS 配置非法？）: {}", client.error().chain_text()));
  }
  return std::move(*client);
}

std::shared_ptr<const HttpClient> current_http_client() {
  // The common case skips call_once. After release, both paths return an empty pointer.
  if (auto client = HTTP_CLIENT.load()) return client;
  std::call_once(g_slot_filled, [] {
    if (!HTTP_CLIENT.load()) HTTP_CLIENT.store(default_http_client());
  });
  return HTTP_CLIENT.load();
}

void release_http_client() {
  std::shared_ptr<const HttpClient> client;
  {
    // Taking the lock and consuming the once-flag first means that neither publish_client nor the
    // lazy fill can store a client after the slot is emptied.
    std::lock_guard lock(g_slot_mutex);
    // From here on nothing fills the slot again: a late request finds no
    // client and answers an error.
    std::call_once(g_slot_filled, [] {});
    client = HTTP_CLIENT.exchange(nullptr);
  }
  // Shut down outside the lock, so a slow shutdown does not hold up publish_client.
  if (client) client->shut_down();
}

void init_http_client() {
  const auto config = GLOBAL_SETTINGS.load();
  auto client = build_http_client(*config);
  if (!client) {
    // On failure, whatever client is in the slot stays in use.
    base::log_warn(kClientTarget, "HTTP 客户端初始化失败，保留默认客户端", {{"error", client.error().report()}});
    return;
  }
  if (!publish_client(std::move(*client))) return;
  base::log_debug(kClientTarget, "HTTP 客户端已初始化");
}

// Builds a client from `config` on the blocking pool and publishes it. If the job was cancelled or
// threw, or the build failed, the client already in the slot is kept and a warning is logged.
asio::awaitable<void> rebuild_http_client(std::shared_ptr<const AppConfig> config) {
  // The job leaves its outcome in a shared record rather than returning it.
  struct Outcome {
    std::optional<base::Result<std::shared_ptr<const HttpClient>>> built;
    std::string failure;  // the job itself failed
  };
  auto outcome = std::make_shared<Outcome>();
  // A named job: g++ 12 copies a temporary argument of a coroutine call
  // inside co_await bytewise, which a capture that owns anything does not
  // survive.
  auto job = [config, outcome] {
    try {
      outcome->built = build_http_client(*config);
    } catch (const std::exception& e) {
      outcome->failure = e.what();
    } catch (...) {
      outcome->failure = "unknown failure";
    }
  };
  co_await run_blocking(std::move(job));
  // An empty result means the job threw or never ran; the failure text says which, and is empty
  // when it never ran.
  if (!outcome->built) {
    base::log_warn(kClientTarget, "HTTP 客户端重建任务异常（可能被取消）", {{"error", outcome->failure}});
    co_return;
  }
  if (!*outcome->built) {
    base::log_warn(kClientTarget, "HTTP 客户端重建失败，保留旧客户端", {{"error", outcome->built->error().report()}});
    co_return;
  }
  // Shutdown may already have emptied the slot, in which case the new client is dropped quietly.
  if (!publish_client(**outcome->built)) co_return;
  base::log_info(kClientTarget, "HTTP 客户端已按最新代理配置重建");
}

// Takes effect for clients built afterwards; clients already built keep the policy they copied.
void set_retry_policy_for_testing(const RetryPolicy& policy) {
  std::lock_guard lock(g_policy_mutex);
  g_policy = policy;
}

}  // namespace orvel::core::api
