#include "core/src/api/curl_engine.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <future>
#include <mutex>

#include "core/src/api/body_budget.h"
#include "core/src/api/internal_address.h"

namespace orvel::core::api {
namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// A certificate the server shows (CURLE_PEER_FAILED_VERIFICATION and the
// other certificate codes) is no passing fault: it fails again on every
// attempt, so it carries no kind that the retry layer would retry; it is
// still a connection that never came about (kConnect).
base::ErrorKind kinds_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return base::ErrorKind::kTimeout | base::ErrorKind::kNetwork;
    // No connection came about: resolving, connecting (also to the proxy)
    // or the TLS handshake failed.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PROXY:
      return base::ErrorKind::kConnect | base::ErrorKind::kNetwork;
    case CURLE_PEER_FAILED_VERIFICATION:
      return base::ErrorKind::kConnect;
    // The connection stood and broke (a reset, a cut body).
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
      return base::ErrorKind::kNetwork;
    // A stream the server reset answers this request: the call ends there.
    // Tried again, it would go on the same connection, which such a server
    // may leave open without reading, until it closes.
    case CURLE_HTTP2_STREAM:
      return base::ErrorKind::kNone;
    default:
      return base::ErrorKind::kNone;
  }
}

}  // namespace

const std::string* ResponseHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void apply_tls_roots(CURL* easy) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
}

// ---- Transfer ----

Transfer::Transfer(std::size_t body_cap) : body_cap_(body_cap) {
  ensure_curl_global_init();
  easy_ = curl_easy_init();
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  // A transfer given up while its name is being looked up does not wait
  // for the lookup thread.
  curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  // A body announced larger than the cap is refused before it comes.
  curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body_cap));
}

Transfer::~Transfer() {
  release_budget();
  curl_easy_cleanup(easy_);
  for (auto* list : lists_) curl_slist_free_all(list);
}

curl_slist* Transfer::keep_list(curl_slist* list) {
  if (list) lists_.push_back(list);
  return list;
}

const std::string& Transfer::keep_body(std::string body) {
  request_body_ = std::move(body);
  return request_body_;
}

void Transfer::refuse_internal_peer() {
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
}

int Transfer::on_connected(void* self_ptr, char* primary_ip, char*, int, int) {
  auto* self = static_cast<Transfer*>(self_ptr);
  if (primary_ip && is_internal_address(primary_ip)) {
    self->refused_peer_ = primary_ip;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

asio::awaitable<bool> Transfer::wait_head() {
  co_await head_ready_.wait();
  co_return head_seen_;
}

asio::awaitable<void> Transfer::wait_done() { co_await finished_.wait(); }

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new block (an interim 1xx answer comes before the final one).
    self->pending_headers_.clear();
    return n;
  }
  line = trim_ascii(line);
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !self->head_seen_) {
      self->head_.status = status;
      self->head_.headers = std::move(self->pending_headers_);
      char* url = nullptr;
      curl_easy_getinfo(self->easy_, CURLINFO_EFFECTIVE_URL, &url);
      if (url) self->head_.url = url;
      self->head_seen_ = true;
      self->head_ready_.set();
    }
    self->pending_headers_.clear();
    return n;
  }
  if (self->head_seen_) return n;  // trailers
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  self->pending_headers_.emplace_back(lower_ascii(trim_ascii(line.substr(0, colon))),
                                      std::string(trim_ascii(line.substr(colon + 1))));
  return n;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const std::size_t n = size * count;
  // curl keeps the bytes of a paused write and hands them over again once
  // the transfer goes on.
  if (!self->budget_admitted_ && !self->admit()) return CURL_WRITEFUNC_PAUSE;
  // The cap holds for the decoded bytes, so a small compressed body cannot
  // unpack into unbounded memory either.
  if (n > self->body_cap_ - self->body_.size()) {
    self->body_too_large_ = true;
    return 0;  // curl stops the transfer with a write error
  }
  self->grow_for(n);
  self->body_.append(data, n);
  return n;
}

std::size_t Transfer::budget_share() const {
  const std::string* encoding = head_.header("content-encoding");
  const bool encoded = encoding && !encoding->empty() && *encoding != "identity";
  const std::string* length = head_.header("content-length");
  if (encoded || !length) return body_cap_;
  std::uint64_t announced = 0;
  const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
  if (ec != std::errc() || end != length->data() + length->size()) return body_cap_;
  return static_cast<std::size_t>(std::min<std::uint64_t>(announced, body_cap_));
}

bool Transfer::admit() {
  const std::size_t share = RESPONSE_BODY_BUDGET.clamp(budget_share());
  auto granted = [engine = engine_, self = weak_from_this(), share] {
    auto e = engine.lock();
    auto t = self.lock();
    if (!e || !t) {
      RESPONSE_BODY_BUDGET.give_back(share);
      return;
    }
    e->resume(std::move(t), share);
  };
  if (!RESPONSE_BODY_BUDGET.take_or_wait(share, std::move(granted))) return false;
  admitted(share);
  return true;
}

void Transfer::admitted(std::size_t share) {
  budget_admitted_ = true;
  budget_held_ = share;
  // An announced length is allocated once, not grown to.
  if (share < body_cap_) body_.reserve(share);
}

void Transfer::release_budget() {
  if (budget_held_ == 0) return;
  RESPONSE_BODY_BUDGET.give_back(std::exchange(budget_held_, 0));
}

// Grows the buffer by doubling, but never past the cap: a body at its cap
// must not hold twice the cap.
void Transfer::grow_for(std::size_t n) {
  const std::size_t needed = body_.size() + n;
  if (needed <= body_.capacity()) return;
  const std::size_t next = std::max({needed, body_.capacity() * 2, std::size_t{64} << 10});
  body_.reserve(std::min(next, body_cap_));
}

std::string Transfer::take_body() {
  std::string out = std::move(body_);
  body_ = std::string();
  release_budget();
  return out;
}

void Transfer::finish(CURLcode code) {
  if (done_) return;
  if (code == CURLE_OK) {
    result_ = {};
  } else if (!refused_peer_.empty()) {
    result_ = base::make_error(fmt::format("connection to an internal address refused ({})", refused_peer_));
  } else if (code == CURLE_OUT_OF_MEMORY && !head_seen_) {
    // curl gives up on a head it will not hold (a header over its limit)
    // with this code and no message; no memory ran out.
    result_ = base::make_error(
        fmt::format("error sending request: the response head is too large (a header over {} bytes)",
                    CURL_MAX_HTTP_HEADER));
  } else if (body_too_large_ || code == CURLE_FILESIZE_EXCEEDED) {
    result_ = base::make_error(fmt::format("response body is larger than {} bytes", body_cap_));
  } else {
    const std::string detail = error_buffer_[0] ? std::string(error_buffer_) : curl_easy_strerror(code);
    result_ = base::make_error(fmt::format("error sending request: {}", detail), kinds_of(code));
  }
  if (!result_) {
    body_ = std::string();  // nobody reads a failed body
    release_budget();
  }
  code_ = code;
  done_ = true;
  head_ready_.set();
  finished_.set();
}

void Transfer::finish(base::Error error) {
  if (done_) return;
  result_ = std::unexpected(std::move(error));
  body_ = std::string();
  release_budget();
  code_ = CURLE_ABORTED_BY_CALLBACK;
  done_ = true;
  head_ready_.set();
  finished_.set();
}

// ---- CurlEngine ----

// The event loop knows a socket by its number only, and curl closes some
// sockets behind our back (its name-lookup thread's socket pair never
// reaches the close callback). A number curl has closed may already belong
// to someone else on the same loop, such as an accepted RPC connection: a
// late unregistration would delete that one from the loop. So a watch lets
// go of its socket on curl's remove notice, which curl sends while the
// socket is still open and its own, and never touches the number again.
struct CurlEngine::Watch {
  Watch(const asio::strand<asio::any_io_executor>& strand, curl_socket_t fd) : descriptor(strand, fd), fd(fd) {}
  // Every path that drops a watch from the table unwatches it first; this
  // is only the backstop.
  ~Watch() { unwatch(); }

  // Leaves the event loop without closing the socket (curl owns it); the
  // waits still pending are dropped, and a completion already queued
  // finds `removed` set.
  // requires: the socket is still open, as curl's.
  void unwatch() {
    removed = true;
    wanted = 0;
    if (descriptor.is_open()) descriptor.release();
  }

  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool read_armed = false;
  bool write_armed = false;
  bool removed = false;
};

std::shared_ptr<CurlEngine> CurlEngine::create(asio::any_io_executor executor) {
  return std::shared_ptr<CurlEngine>(new CurlEngine(std::move(executor)));
}

CurlEngine::CurlEngine(asio::any_io_executor executor)
    : strand_(asio::make_strand(executor)), timer_(strand_) {
  ensure_curl_global_init();
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEngine::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEngine::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // Every transfer is an easy handle of its own that leaves the multi
  // handle when it ends; by default the connection cache shrinks with the
  // number of handles still in it, so a burst that ends together would
  // close the connections the next burst needs.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kKeptConnections);
}

CurlEngine::~CurlEngine() {
  // Nothing else can run on the strand now: every handler holds the engine
  // while it runs.
  for (auto& [easy, transfer] : running_) {
    curl_multi_remove_handle(multi_, easy);
    transfer->finish(base::Error("the HTTP client was shut down", base::ErrorKind::kNetwork));
  }
  running_.clear();
  closed_ = true;
  // The sockets still watched are open and curl's until the multi handle
  // goes: they leave the event loop before it does.
  unwatch_all();
  curl_multi_cleanup(multi_);
}

void CurlEngine::unwatch_all() {
  for (auto& [fd, watch] : watches_) watch->unwatch();
  watches_.clear();
}

void CurlEngine::unwatch(curl_socket_t fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  it->second->unwatch();
  watches_.erase(it);
}

// curl stops watching a socket whenever a transfer on it ends, also when
// the connection stays open for the next one; the next transfer registers
// it anew. Keeping the registration until the socket closes would save a
// few system calls, but curl does not announce every close (see Watch).
int CurlEngine::on_socket(CURL*, curl_socket_t fd, int what, void* self_ptr, void*) {
  auto* self = static_cast<CurlEngine*>(self_ptr);
  if (what == CURL_POLL_REMOVE) {
    self->unwatch(fd);
    return 0;
  }
  // Tearing down: nothing waits on curl's sockets any more.
  if (self->closed_ && self->running_.empty()) return 0;
  auto& watch = self->watches_[fd];
  if (!watch) watch = std::make_shared<Watch>(self->strand_, fd);
  watch->wanted = what;
  if (what & CURL_POLL_IN) self->arm(watch, true);
  if (what & CURL_POLL_OUT) self->arm(watch, false);
  return 0;
}

int CurlEngine::on_close_socket(void* self_ptr, curl_socket_t fd) {
  auto* self = static_cast<CurlEngine*>(self_ptr);
  self->unwatch(fd);  // normally gone with the remove notice before
  return ::close(fd);
}

void CurlEngine::arm(const std::shared_ptr<Watch>& watch, bool read) {
  bool& armed = read ? watch->read_armed : watch->write_armed;
  if (armed) return;
  armed = true;
  const auto kind = read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
  watch->descriptor.async_wait(
      kind, asio::bind_executor(strand_, [weak = weak_from_this(), watch, read](const std::error_code& ec) {
        (read ? watch->read_armed : watch->write_armed) = false;
        auto self = weak.lock();
        if (!self || watch->removed) return;
        if (ec) return;
        const int want = read ? CURL_POLL_IN : CURL_POLL_OUT;
        if (!(watch->wanted & want)) return;
        self->socket_action(watch->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        if (!watch->removed && (watch->wanted & want)) self->arm(watch, read);
      }));
}

// curl moves its timeout on nearly every call, mostly later (or asks for
// an immediate run). Re-arming the asio timer each time costs a system call
// per move; instead the wanted moment is kept in due_, the timer is set
// again only to make it earlier, and a wake-up before due_ just waits on.
// An immediate run is posted to the strand, never timed.
int CurlEngine::on_timer(CURLM*, long timeout_ms, void* self_ptr) {
  auto* self = static_cast<CurlEngine*>(self_ptr);
  if (timeout_ms < 0) {
    self->due_.reset();
    return 0;
  }
  if (timeout_ms == 0) {
    // Run by the call into curl that is under way, as soon as it returns
    // (curl must not be called from its own callback).
    self->due_.reset();
    self->timeout_now_ = true;
    return 0;
  }
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  self->due_ = due;
  if (!self->timer_armed_ || due < self->timer_.expiry()) self->arm_timer(due);
  return 0;
}

void CurlEngine::arm_timer(std::chrono::steady_clock::time_point at) {
  timer_armed_ = true;
  const std::uint64_t generation = ++timer_generation_;
  timer_.expires_at(at);  // a wait still pending ends as aborted
  timer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this(), generation](const std::error_code& ec) {
    auto engine = weak.lock();
    if (!engine || generation != engine->timer_generation_) return;  // replaced by a later arm
    engine->timer_armed_ = false;
    if (ec || !engine->due_) return;
    if (std::chrono::steady_clock::now() < *engine->due_) {
      engine->arm_timer(*engine->due_);
      return;
    }
    engine->due_.reset();
    engine->socket_action(CURL_SOCKET_TIMEOUT, 0);
  }));
}

void CurlEngine::socket_action(curl_socket_t fd, int events) {
  int still_running = 0;
  curl_multi_socket_action(multi_, fd, events, &still_running);
  settle();
}

void CurlEngine::settle() {
  do {
    while (timeout_now_) {
      timeout_now_ = false;
      int still_running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &still_running);
    }
    collect_finished();  // removing a handle may ask for a timeout again
  } while (timeout_now_);
}

void CurlEngine::collect_finished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    auto it = running_.find(easy);
    curl_multi_remove_handle(multi_, easy);
    if (it == running_.end()) continue;
    auto transfer = std::move(it->second);
    running_.erase(it);
    transfer->finish(code);
  }
}

void CurlEngine::start(std::shared_ptr<Transfer> transfer) {
  if (released_.load()) {
    // Not yet handed to the engine: nothing else touches it. Not a network
    // failure: trying again cannot help.
    transfer->finish(base::Error("the HTTP client was shut down"));
    return;
  }
  asio::post(strand_, [self = shared_from_this(), transfer = std::move(transfer)]() mutable {
    if (self->closed_) {
      transfer->finish(base::Error("the HTTP client was shut down", base::ErrorKind::kNetwork));
      return;
    }
    CURL* easy = transfer->easy();
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlEngine::on_close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, self.get());
    const CURLMcode rc = curl_multi_add_handle(self->multi_, easy);
    if (rc != CURLM_OK) {
      transfer->finish(base::Error(fmt::format("error sending request: {}", curl_multi_strerror(rc))));
      return;
    }
    transfer->engine_ = self;
    self->running_.emplace(easy, std::move(transfer));
    self->settle();  // starts the transfer at once
  });
}

void CurlEngine::resume(std::shared_ptr<Transfer> transfer, std::size_t share) {
  if (released_.load()) {
    RESPONSE_BODY_BUDGET.give_back(share);  // its transfer was ended by shut_down
    return;
  }
  asio::post(strand_, [self = shared_from_this(), transfer = std::move(transfer), share] {
    if (transfer->done_ || !self->running_.contains(transfer->easy())) {
      RESPONSE_BODY_BUDGET.give_back(share);
      return;
    }
    transfer->admitted(share);
    curl_easy_pause(transfer->easy(), CURLPAUSE_CONT);  // the held bytes come again, now kept
    self->settle();
  });
}

void CurlEngine::shut_down() {
  if (released_.exchange(true)) return;
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(strand_, [self = shared_from_this(), &done] {
    self->closed_ = true;
    for (auto& [easy, transfer] : self->running_) {
      curl_multi_remove_handle(self->multi_, easy);
      transfer->finish(base::Error("the HTTP client was shut down", base::ErrorKind::kNetwork));
    }
    self->running_.clear();
    done.set_value();
  });
  finished.wait();
}

void CurlEngine::abort(std::shared_ptr<Transfer> transfer, base::Error reason) {
  if (released_.load()) return;  // shut_down ended every transfer
  asio::post(strand_, [self = shared_from_this(), transfer = std::move(transfer), reason = std::move(reason)]() mutable {
    auto it = self->running_.find(transfer->easy());
    if (it == self->running_.end()) return;
    curl_multi_remove_handle(self->multi_, transfer->easy());
    self->running_.erase(it);
    transfer->finish(std::move(reason));
    self->settle();
  });
}

}  // namespace orvel::core::api
