// One curl multi handle driven by the runtime's event loop.
//
// curl tells us which sockets to watch and when its next timeout is due
// (socket and timer callbacks); asio waits for readiness and hands the
// events back to curl. No thread ever blocks on a transfer. Every call into
// the multi handle and every curl callback runs on the engine's strand, so
// the handle is never used from two threads at once although the runtime
// has many workers.
//
// A Transfer is one exchange (one easy handle): the caller configures it,
// starts it, awaits its response head, and then awaits the end of the body,
// which keeps arriving into the transfer's buffer (up to its cap) while
// nobody is waiting.
#pragma once

#include <curl/curl.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/src/runtime/event.h"

namespace orvel::core::api {

class CurlEngine;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a finished head tells: the status, the headers of the final block
// (names lower-cased, values trimmed) and the URL that was fetched.
struct ResponseHead {
  long status = 0;
  HeaderList headers;
  std::string url;

  // The first value of a header (name in lower case).
  const std::string* header(std::string_view name) const;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  // A fresh easy handle. `body_cap`: bytes of (decoded) body accepted; the
  // transfer stops as soon as more arrive (at once when the announced
  // length is larger), and its buffer never grows past it. Before its first
  // body byte is kept the transfer sets its share of RESPONSE_BODY_BUDGET
  // aside (body_budget.h), waiting paused while it is spent; the share goes
  // back when the body is taken, dropped or the transfer fails.
  explicit Transfer(std::size_t body_cap);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  CURL* easy() const { return easy_; }
  // Owned lists handed to curl options (headers, resolve entries); they live
  // as long as the transfer.
  curl_slist* keep_list(curl_slist* list);
  // Keeps a request body alive for CURLOPT_POSTFIELDS.
  const std::string& keep_body(std::string body);
  // The transfer stops before its request goes out when the address it
  // connected to is internal (see internal_address.h): what a name
  // resolves to counts, not only how it is written. Not for a transfer
  // through a proxy, whose address is the proxy's.
  void refuse_internal_peer();
  // The internal address that stopped the transfer, or empty.
  const std::string& refused_peer() const { return refused_peer_; }

  // Completes when the head of the final response is there (true) or the
  // transfer ended before one arrived (false; see result()).
  asio::awaitable<bool> wait_head();
  // Completes when the transfer ended; result() then tells how.
  asio::awaitable<void> wait_done();

  // Valid after wait_head() completed with true.
  const ResponseHead& head() const { return head_; }
  // Valid after wait_done(): the body, or the transfer's error.
  base::Status result() const { return result_; }
  // How curl ended the transfer (CURLE_ABORTED_BY_CALLBACK when we stopped it).
  CURLcode code() const { return code_; }
  std::string take_body();

 private:
  friend class CurlEngine;
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static int on_connected(void* self, char* primary_ip, char* local_ip, int primary_port, int local_port);
  void finish(CURLcode code);
  void finish(base::Error error);
  // The budget share for the body: what it announced when it is not
  // encoded, else its cap.
  std::size_t budget_share() const;
  // Sets the share aside, or queues for it (false: the caller pauses).
  bool admit();
  void admitted(std::size_t share);
  void release_budget();
  void grow_for(std::size_t n);

  CURL* easy_ = nullptr;
  std::vector<curl_slist*> lists_;
  std::string request_body_;
  std::size_t body_cap_;
  std::weak_ptr<CurlEngine> engine_;  // set when started
  bool budget_admitted_ = false;
  std::size_t budget_held_ = 0;
  bool body_too_large_ = false;
  std::string refused_peer_;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  HeaderList pending_headers_;  // the header block being read
  ResponseHead head_;
  std::string body_;
  base::Status result_;
  CURLcode code_ = CURLE_OK;
  bool head_seen_ = false;
  bool done_ = false;
  OneShotEvent head_ready_;
  OneShotEvent finished_;
};

class CurlEngine : public std::enable_shared_from_this<CurlEngine> {
 public:
  // Idle connections kept for reuse.
  static constexpr long kKeptConnections = 32;

  static std::shared_ptr<CurlEngine> create(asio::any_io_executor executor);
  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;
  ~CurlEngine();

  // Hands the transfer to the multi handle. The engine keeps it until it
  // ends or is aborted.
  void start(std::shared_ptr<Transfer> transfer);
  // Stops a transfer that is still running; it ends with `reason`.
  void abort(std::shared_ptr<Transfer> transfer, base::Error reason);
  // A transfer that waited for its budget share has it: its body goes on.
  void resume(std::shared_ptr<Transfer> transfer, std::size_t share);
  // Ends every running transfer and refuses new ones; returns once that is
  // done. Process exit: nothing may be left waiting on curl when the
  // runtime goes.
  // requires: the runtime's workers are running; not called on the strand.
  void shut_down();

 private:
  struct Watch;

  explicit CurlEngine(asio::any_io_executor executor);
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* watch);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static int on_close_socket(void* self, curl_socket_t fd);
  // Drops the watch of `fd` (of every socket) from the event loop.
  void unwatch(curl_socket_t fd);
  void unwatch_all();
  void arm(const std::shared_ptr<Watch>& watch, bool read);
  void arm_timer(std::chrono::steady_clock::time_point at);
  void socket_action(curl_socket_t fd, int events);
  // After each call into curl: runs the immediate timeouts it asked for
  // and hands over the transfers that ended, until neither is left.
  void settle();
  void collect_finished();

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> due_;  // when curl wants its timeout run
  bool timer_armed_ = false;
  bool timeout_now_ = false;  // curl asked for its timeout to run at once
  std::uint64_t timer_generation_ = 0;
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::map<CURL*, std::shared_ptr<Transfer>> running_;
  bool closed_ = false;
  // Set by shut_down before anything else: from then on no call posts to
  // the strand, whose event loop is being torn down.
  std::atomic<bool> released_{false};
};

// The curl library's global set-up, once per process.
void ensure_curl_global_init();

// Certificate roots: the standard SSL_CERT_FILE and SSL_CERT_DIR variables
// when set (as OpenSSL itself honours them), else curl's built-in bundle.
void apply_tls_roots(CURL* easy);

}  // namespace orvel::core::api
