// One HTTP/2 connection of the gRPC server: the nghttp2 session over the
// socket, and the calls on its streams. The request bytes of a call go
// through its RequestReader, the answer through its AnswerQueue; this file
// joins them to the session, the handler and the socket.
#include <google/protobuf/message.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <deque>
#include <vector>

#include "base/log.h"
#include "core/src/grpc/answer.h"
#include "core/src/grpc/request_reader.h"
#include "core/src/grpc/server_state.h"
#include "core/src/grpc/wire.h"

namespace orvel::core::rpc {

namespace {

using asio::ip::tcp;

// Request header bytes (names, values and 32 bytes per entry) a call may send.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::uint32_t kStreamWindow = 1u << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
// How soon a message that waits for room is tried again.
constexpr std::chrono::milliseconds kAdmitRetry{5};
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kClientPrefaceBytes = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
constexpr std::size_t kFrameHeaderBytes = 9;
constexpr std::size_t kWriteBatch = 256 * 1024;
// A deadline further away than this is as good as none.
constexpr auto kLongestDeadline = std::chrono::hours(24 * 365);

// Where a finished call coroutine reports that it has finished: nowhere.
// The stock detached token posts that no-op to the runtime, which wakes a
// worker thread once per call for nothing; this executor runs it in place.
struct InlineExecutor {
  asio::execution_context* context;

  template <typename F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.always;
  }
  // The report is a no-op: running it in place is as good as never blocking.
  InlineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  bool operator==(const InlineExecutor&) const noexcept = default;
};

auto detached_in_place(asio::execution_context& context) {
  return asio::bind_executor(InlineExecutor{&context}, asio::detached);
}

struct Call : std::enable_shared_from_this<Call> {
  Call(std::int32_t id, const ConnectionExecutor& executor, std::size_t decode_limit, FrameBudget& budget)
      : stream_id(id), reader(decode_limit, budget, /*wait_for_room=*/true), deadline(executor) {}

  const std::int32_t stream_id;

  // Request headers.
  std::string path;
  std::optional<std::string> encoding;
  std::optional<std::chrono::nanoseconds> timeout;
  Metadata metadata;
  std::size_t header_bytes = 0;
  const MethodEntry* method = nullptr;

  // What the call holds of the server's memory budget besides its message
  // being received (the reader's): decoded request headers, answer bytes
  // queued and not yet taken by the session.
  std::size_t charged_headers = 0;
  std::size_t charged_answer = 0;

  // Request body.
  RequestReader reader;
  std::unique_ptr<google::protobuf::Message> request;  // the first frame, decoded
  bool body_ended = false;
  // Bytes that came after a message that waits for room; their stream's
  // credit is held back until it is admitted, so at most a window of them.
  std::string held_input;

  //   kHeaders -> kReading -> kRunning -> kAnswering -> kFinished
  // A status before the answer goes from any earlier phase to kFinished.
  enum class Phase { kHeaders, kReading, kRunning, kAnswering, kFinished };
  Phase phase = Phase::kHeaders;
  bool closed = false;  // the stream is gone

  // The answer headers went out (as such or as a trailers-only block).
  bool headers_submitted() const { return phase == Phase::kAnswering || phase == Phase::kFinished; }

  // Answer body.
  AnswerQueue answer;
  bool data_deferred = false;

  asio::steady_timer deadline;

  // The handler runs on the connection's executor too, as does everything
  // below; the signals that cancel it are emitted there.
  bool handler_running = false;
  bool producer_running = false;  // likewise
  asio::cancellation_signal cancel_handler;
  asio::cancellation_signal cancel_producer;

  // Back-pressure of a streaming answer: bytes produced and not yet taken
  // by the session, and the wait of a producer that is ahead by the high
  // water mark. The timer never expires; it is an event, woken by cancel().
  std::atomic<std::size_t> queued_bytes{0};
  std::unique_ptr<asio::steady_timer> space_wait;
  std::atomic<bool> producer_waiting{false};
};

class Http2Connection final : public Connection, public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, ConnectionExecutor executor, std::shared_ptr<ServerState> server)
      : socket_(std::move(socket)),
        executor_(std::move(executor)),
        server_(std::move(server)),
        account_(server_->budget),
        read_buffer_(kReadChunk),
        budget_(server_->options.connection_buffer_budget, &account_),
        timer_(executor_),
        admit_timer_(executor_),
        waiting_since_(now_ticks()) {}

  ~Http2Connection() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  const ConnectionExecutor& executor() const override { return executor_; }
  asio::execution_context& context() const { return asio::query(executor_, asio::execution::context); }

  std::optional<std::pair<int, std::int64_t>> eviction_rank() const override {
    const std::int64_t since = waiting_since_.load(std::memory_order_relaxed);
    if (since != 0) return std::pair{preface_seen_.load(std::memory_order_relaxed) ? 1 : 0, since};
    const std::int64_t held = held_since_.load(std::memory_order_relaxed);
    const auto grace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        server_->options.held_call_grace);
    if (held != 0 && now_ticks() - held >= grace.count()) return std::pair{2, held};
    return std::nullopt;
  }

  asio::awaitable<void> run() override {
    auto self = shared_from_this();
    if (closed_) co_return;  // shut down before it started
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
    if (!open_session()) {
      close_now();
      co_return;
    }
    flush();  // our settings
    arm_timer(server_->options.preface_timeout);
    while (!closed_) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(read_buffer_), kUseTuple);
      if (ec || closed_) break;
      const auto rv = feed(read_buffer_.data(), n);
      note_held();
      if (rv >= 0) admit_waiting();
      if (rv < 0) {
        base::log_debug(kLogTarget, "HTTP/2 连接出错，已关闭",
                        {{"error", std::string(nghttp2_strerror(static_cast<int>(rv)))}});
        break;
      }
      flush();
      // Done with this connection; a write still under way closes it when
      // it ends.
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0 &&
          !writing_) {
        break;
      }
    }
    close_now();
  }

  void start_shutdown() override {
    if (session_ == nullptr) {
      close_now();
      return;
    }
    if (closed_ || going_away_) return;
    going_away_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    flush();
  }

  void close_now() override {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    admit_timer_.cancel();
    waiting_since_ = 0;
    held_since_ = 0;
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    for (auto& [id, call] : calls_) end_call(*call);
    calls_.clear();
    server_->unregister(this);
  }

 private:
  // ------------------------------------------------------------ session

  bool open_session() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Http2Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Http2Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Http2Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Http2Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Http2Connection::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Http2Connection::on_frame_send);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    nghttp2_option_set_no_auto_window_update(opt, 1);
    const int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    const nghttp2_settings_entry settings[] = {
        // One more than we serve: the stream past our limit is refused by us
        // (REFUSED_STREAM), never by nghttp2, which would end the whole
        // connection with every call on it.
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, server_->options.max_concurrent_streams + 1},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0)
      return false;
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return true;
  }

  // Hands received bytes to nghttp2 one frame at a time. A stream we refuse
  // counts against nghttp2's stream limit until its RST_STREAM has been
  // taken from nghttp2; taking it before the next frame keeps a flood of new
  // streams meeting refusals rather than a connection error.
  ssize_t feed(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
      const std::size_t piece = frame_piece(data, n);
      in_recv_ = true;
      const auto rv = nghttp2_session_mem_recv(session_, data, piece);
      in_recv_ = false;
      if (rv < 0) return rv;
      if (refused_streams_) {
        refused_streams_ = false;
        stage_output();
      }
      data += piece;
      n -= piece;
    }
    return 0;
  }

  // How many of the next `n` bytes belong to the preface or the frame under
  // way (its header and payload together).
  std::size_t frame_piece(const std::uint8_t* data, std::size_t n) {
    if (preface_left_ > 0) {
      const std::size_t piece = std::min(n, preface_left_);
      preface_left_ -= piece;
      return piece;
    }
    if (frame_left_ > 0) {
      const std::size_t piece = std::min(n, frame_left_);
      frame_left_ -= piece;
      return piece;
    }
    const std::size_t head = std::min(n, kFrameHeaderBytes - head_len_);
    std::memcpy(frame_head_.data() + head_len_, data, head);
    head_len_ += head;
    if (head_len_ < kFrameHeaderBytes) return head;
    head_len_ = 0;
    frame_left_ = (std::size_t{frame_head_[0]} << 16) | (std::size_t{frame_head_[1]} << 8) |
                  frame_head_[2];
    const std::size_t payload = std::min(n - head, frame_left_);
    frame_left_ -= payload;
    return head + payload;
  }

  // Takes nghttp2's pending output now, to be written before anything else.
  void stage_output() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;  // an error shows again at the next flush
      staged_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }

  // Hands nghttp2's pending output to the socket, one write at a time. Not
  // while nghttp2 is inside mem_recv: the reader flushes after it returns.
  void flush() {
    while (!closed_ && !writing_ && !in_recv_) {
      write_buffer_.clear();
      write_buffer_.swap(staged_);
      while (write_buffer_.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          close_now();
          return;
        }
        if (n == 0) break;
        write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (write_buffer_.empty()) {
        if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
          close_now();
        }
        return;
      }
      // Most answers fit the socket's buffer: write them here and now, and
      // only wait for the socket when it is full.
      asio::error_code ec;
      const std::size_t written = socket_.write_some(asio::buffer(write_buffer_), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        close_now();
        return;
      }
      if (written == write_buffer_.size()) continue;
      writing_ = true;
      asio::async_write(
          socket_, asio::buffer(write_buffer_.data() + written, write_buffer_.size() - written),
          asio::bind_executor(executor_,
                              [self = shared_from_this()](const asio::error_code& e, std::size_t) {
                                self->writing_ = false;
                                if (e) {
                                  self->close_now();
                                  return;
                                }
                                self->flush();
                              }));
      return;
    }
  }

  Call* find_call(std::int32_t stream_id) {
    auto it = calls_.find(stream_id);
    return it == calls_.end() ? nullptr : it->second.get();
  }

  std::shared_ptr<Call> shared_call(std::int32_t stream_id) {
    auto it = calls_.find(stream_id);
    return it == calls_.end() ? nullptr : it->second;
  }

  // Refuses a stream the client has just opened: never processed, so the
  // client may send it again (on this connection or another).
  void refuse_stream(std::int32_t stream_id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
    refused_streams_ = true;
  }

  // The same for a call whose headers do not fit the memory budget.
  void refuse_call(std::int32_t stream_id) {
    if (auto it = calls_.find(stream_id); it != calls_.end()) {
      auto call = std::move(it->second);
      calls_.erase(it);
      end_call(*call);
    }
    refuse_stream(stream_id);
    if (calls_.empty()) became_idle();
  }

  // ------------------------------------------------------ idle connections

  // After the client sent something or a call ended: whether every open
  // call still waits for its request, and since when nothing came.
  void note_held() {
    const bool held = !calls_.empty() && std::all_of(calls_.begin(), calls_.end(), [](const auto& entry) {
      return !entry.second->body_ended;
    });
    held_since_ = held ? now_ticks() : 0;
  }

  static std::int64_t now_ticks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
  }

  void became_idle() {
    if (closed_ || !preface_seen_) return;
    waiting_since_ = now_ticks();
    arm_timer(server_->options.idle_timeout);
  }

  // One timer serves both waits; arming it again replaces the earlier wait.
  void arm_timer(std::chrono::milliseconds after) {
    timer_.expires_after(after);
    timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      if (ec) return;  // re-armed or closed
      if (auto self = weak.lock()) self->timer_fired();
    });
  }

  // No preface in time: close. Idle for the whole period: GOAWAY, and the
  // session closes once that is written.
  void timer_fired() {
    if (closed_) return;
    if (!preface_seen_) {
      base::log_debug(kLogTarget, "客户端未发送 HTTP/2 前言，已关闭连接");
      close_now();
      return;
    }
    if (!calls_.empty() || going_away_) return;
    const auto idle_for = std::chrono::steady_clock::duration(now_ticks() - waiting_since_.load());
    if (idle_for < server_->options.idle_timeout) return;
    base::log_debug(kLogTarget, "连接空闲超时，已通知客户端关闭");
    start_shutdown();
  }

  // ---------------------------------------------------------- callbacks

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (self->calls_.size() >= self->server_->options.max_concurrent_streams) {
        self->refuse_stream(frame->hd.stream_id);
        return 0;
      }
      self->calls_.emplace(frame->hd.stream_id,
                           std::make_shared<Call>(frame->hd.stream_id, self->executor_,
                                                  self->server_->dispatcher->limits().decode_limit,
                                                  self->budget_));
      self->waiting_since_ = 0;  // busy
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    Call* call = self->find_call(frame->hd.stream_id);
    if (call == nullptr) return 0;
    // Counted as decoded: a byte of HPACK may stand for a 4 KB table entry.
    const std::size_t bytes = namelen + valuelen + 32;
    call->header_bytes += bytes;
    if (call->header_bytes > kMaxHeaderBytes) {
      self->refused_streams_ = true;  // nghttp2 resets it
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (!self->account_.try_charge(bytes)) {
      self->refuse_call(frame->hd.stream_id);
      return 0;
    }
    call->charged_headers += bytes;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (n == ":path") {
        call->path = v;
        return 0;
      }
      if (!n.empty() && n.front() == ':') return 0;
      if (n == "grpc-encoding") call->encoding = std::string(v);
      if (n == "grpc-timeout") call->timeout = parse_grpc_timeout(v);
    }
    call->metadata.emplace_back(n, v);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 &&
        !self->preface_seen_) {
      // The preface ends with the client's first SETTINGS.
      self->preface_seen_ = true;
      if (self->calls_.empty()) self->became_idle();
    }
    auto call = self->shared_call(frame->hd.stream_id);
    if (!call) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->start_call(call);
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      self->end_of_body(call);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    auto call = self->shared_call(stream_id);
    if (!call) {
      nghttp2_session_consume_connection(self->session_, len);
      return 0;
    }
    self->receive_body(call, std::span<const std::uint8_t>(data, len));
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    auto it = self->calls_.find(stream_id);
    if (it == self->calls_.end()) return 0;
    auto call = std::move(it->second);
    self->calls_.erase(it);
    self->end_call(*call);
    if (self->calls_.empty()) self->became_idle();
    self->note_held();
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    // The answer is complete while the client is still sending: ask it to
    // stop, without error, so that an unread body costs nothing.
    Call* call = self->find_call(frame->hd.stream_id);
    if (call != nullptr && !call->body_ended) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static ssize_t read_answer(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                             std::size_t length, std::uint32_t* data_flags, nghttp2_data_source*,
                             void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    Call* call = self->find_call(stream_id);
    if (call == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t copied = call->answer.take(std::span<std::uint8_t>(buf, length));
    if (copied > 0) {
      self->release_answer(*call, copied);
      self->taken_from_stream(*call, copied);
      return static_cast<ssize_t>(copied);
    }
    if (!call->answer.completed()) {
      call->data_deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    const auto trailers = status_headers(call->answer.final_status(), /*trailers_only=*/false);
    const auto nva = to_nv(trailers);
    nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
    call->phase = Call::Phase::kFinished;
    return 0;
  }

  // -------------------------------------------------------------- calls

  void start_call(const std::shared_ptr<Call>& call) {
    call->method = server_->dispatcher->find(call->path);
    if (call->method == nullptr) {
      submit_final_headers(*call, unimplemented_headers());
      return;
    }
    if (call->encoding && *call->encoding != "identity") {
      answer_status(*call, unsupported_encoding_status(*call->encoding));
      return;
    }
    call->phase = Call::Phase::kReading;
    if (call->timeout) {
      call->deadline.expires_after(
          std::min<std::chrono::nanoseconds>(*call->timeout, kLongestDeadline));
      call->deadline.async_wait([weak = weak_from_this(), call](const asio::error_code& ec) {
        auto self = weak.lock();
        if (!ec && self) self->deadline_passed(*call);
      });
    }
  }

  void receive_body(const std::shared_ptr<Call>& call, std::span<const std::uint8_t> data) {
    const std::size_t len = data.size();
    if (call->phase != Call::Phase::kReading) {
      nghttp2_session_consume(session_, call->stream_id, len);
      return;
    }
    // The connection's credit always goes back at once, so that the other
    // calls go on; a call whose message waits for room keeps what follows
    // and gets no stream credit for it, so its client stops at its window.
    nghttp2_session_consume_connection(session_, len);
    if (call->reader.waiting()) {
      hold_input(call, data);
      return;
    }
    read_messages(*call, data);
    nghttp2_session_consume_stream(session_, call->stream_id, len - data.size());
    if (!data.empty() && hold_input(call, data)) {
      waiting_calls_.push_back(call->stream_id);
      arm_admit_timer();
    }
  }

  // Keeps bytes of a call whose message waits for room. They count against
  // the server's budget, and a connection keeps at most its buffer budget
  // of them (each waiting stream may send up to its window): past that the
  // call is refused as a message that cannot be held now. False then.
  bool hold_input(const std::shared_ptr<Call>& call, std::span<const std::uint8_t> data) {
    if (held_input_bytes_ + data.size() > server_->options.connection_buffer_budget) {
      nghttp2_session_consume_stream(session_, call->stream_id, call->held_input.size() + data.size());
      drop_held_input(*call);
      answer_status(*call, RequestReader::no_room_status(call->reader.waiting_for()));
      return false;
    }
    call->held_input.append(reinterpret_cast<const char*>(data.data()), data.size());
    account_.charge(data.size());
    held_input_bytes_ += data.size();
    return true;
  }

  void drop_held_input(Call& call) {
    account_.release(call.held_input.size());
    held_input_bytes_ -= call.held_input.size();
    std::string().swap(call.held_input);
  }

  // Reads whole messages from `data`; stops early only where a message
  // waits for room (the rest stays in `data`). Every message being received
  // is charged in full when it is announced.
  void read_messages(Call& call, std::span<const std::uint8_t>& data) {
    while (!data.empty() && call.phase == Call::Phase::kReading && !call.reader.waiting()) {
      auto message = call.reader.read(data);
      if (!message) {
        answer_status(call, std::move(message.error()));
        break;
      }
      if (!*message) break;  // the input ran out inside a frame, or the message waits
      complete_frame(call, **message);
    }
    if (call.phase != Call::Phase::kReading) data = {};
  }

  // Admits the messages that wait for room, in the order they came, as far
  // as they fit now: their held bytes are read and their stream's credit
  // goes back. What still waits is tried again shortly (room may also come
  // from another connection).
  void admit_waiting() {
    while (!waiting_calls_.empty()) {
      auto call = shared_call(waiting_calls_.front());
      if (!call || call->phase != Call::Phase::kReading || !call->reader.waiting()) {
        waiting_calls_.pop_front();
        continue;
      }
      if (!call->reader.try_admit()) break;
      waiting_calls_.pop_front();
      const std::string input = call->held_input;
      drop_held_input(*call);
      std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
      read_messages(*call, data);
      nghttp2_session_consume_stream(session_, call->stream_id, input.size() - data.size());
      if (!data.empty()) {
        // Its next message waits in turn: still first in line.
        if (hold_input(call, data)) waiting_calls_.push_front(call->stream_id);
        continue;
      }
      if (call->body_ended) finish_body(call);
    }
    if (!waiting_calls_.empty()) arm_admit_timer();
  }

  void arm_admit_timer() {
    if (admit_armed_ || closed_) return;
    admit_armed_ = true;
    admit_timer_.expires_after(kAdmitRetry);
    admit_timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      self->admit_armed_ = false;
      if (ec || self->closed_) return;
      self->admit_waiting();
      self->flush();
    });
  }

  void drop_request_bytes(Call& call) { call.reader.drop(); }

  void charge_answer(Call& call, std::size_t bytes) {
    account_.charge(bytes);
    call.charged_answer += bytes;
  }

  void release_answer(Call& call, std::size_t bytes) {
    bytes = std::min(bytes, call.charged_answer);
    account_.release(bytes);
    call.charged_answer -= bytes;
  }

  void complete_frame(Call& call, const std::string& payload) {
    std::unique_ptr<google::protobuf::Message> decoded = call.method->new_request();
    if (auto ok = decode_into(*decoded, payload); !ok) {
      answer_status(call, {code::kInternal, decode_error_text(ok.error()), {}});
      return;
    }
    // The first frame is the request; later ones are checked and dropped.
    if (!call.request) call.request = std::move(decoded);
  }

  void end_of_body(const std::shared_ptr<Call>& call) {
    call->body_ended = true;
    if (call->reader.waiting()) return;  // finished once its message is admitted
    finish_body(call);
  }

  void finish_body(const std::shared_ptr<Call>& call) {
    if (call->phase != Call::Phase::kReading) return;
    if (auto status = call->reader.finish()) {
      answer_status(*call, std::move(*status));
    } else {
      run_handler(call);
    }
  }

  void run_handler(const std::shared_ptr<Call>& call) {
    call->phase = Call::Phase::kRunning;
    call->handler_running = true;
    // On the connection's own executor: the call's steps and its answer
    // never wait for another thread.
    asio::co_spawn(executor_,
                   invoke(shared_from_this(), call, server_->dispatcher->service(),
                          server_->dispatcher->limits()),
                   asio::bind_cancellation_slot(call->cancel_handler.slot(), detached_in_place(context())));
  }

  static asio::awaitable<void> invoke(std::shared_ptr<Http2Connection> self, std::shared_ptr<Call> call,
                                      std::shared_ptr<const void> service, CallLimits limits) {
    CallOutcome outcome;
    try {
      outcome = co_await call->method->invoke(std::move(service), std::move(call->request),
                                              std::move(call->metadata), limits);
    } catch (const std::exception& e) {
      // A cancelled call ends here too; its answer has already been sent.
      outcome = RpcStatus{code::kInternal, e.what(), {}};
    }
    // Dispatch: the handler ends on the connection's executor, so the answer
    // goes out at once.
    asio::dispatch(self->executor_, [self, call, outcome = std::move(outcome)]() mutable {
      self->deliver(call, std::move(outcome));
    });
  }

  void deliver(const std::shared_ptr<Call>& call, CallOutcome outcome) {
    call->handler_running = false;
    if (closed_ || call->closed || call->phase != Call::Phase::kRunning) return;
    if (auto* status = std::get_if<RpcStatus>(&outcome)) {
      answer_status(*call, std::move(*status));
    } else if (auto* frame = std::get_if<EncodedFrame>(&outcome)) {
      charge_answer(*call, frame->size());
      call->answer.push(std::move(*frame));
      call->answer.complete(RpcStatus{code::kOk, "", {}});
      submit_answer_headers(*call);
    } else {
      submit_answer_headers(*call);
      call->space_wait = std::make_unique<asio::steady_timer>(executor_);
      call->producer_running = true;
      asio::co_spawn(executor_,
                     produce(shared_from_this(), call,
                             std::move(std::get<std::unique_ptr<FrameStream>>(outcome)),
                             server_->options.stream_high_water),
                     asio::bind_cancellation_slot(call->cancel_producer.slot(), detached_in_place(context())));
    }
  }

  // Pulls the items of a streaming answer, never more
  // than the high-water mark ahead of what the client has taken.
  static asio::awaitable<void> produce(std::shared_ptr<Http2Connection> self, std::shared_ptr<Call> call,
                                       std::unique_ptr<FrameStream> stream,
                                       std::size_t high_water) {
    RpcStatus final_status{code::kOk, "", {}};
    try {
      for (;;) {
        // Waits until the session has taken enough that less than the high
        // water mark is queued. Waiting is announced before the check, so
        // that bytes taken between the check and the wait still wake it.
        call->producer_waiting = true;
        while (call->queued_bytes.load() >= high_water) {
          call->space_wait->expires_at(asio::steady_timer::time_point::max());
          co_await call->space_wait->async_wait(kUseTuple);
          if ((co_await asio::this_coro::cancellation_state).cancelled() !=
              asio::cancellation_type::none) {
            co_return;
          }
        }
        call->producer_waiting = false;
        auto item = co_await stream->next();
        if (!item) break;
        if (!*item) {
          final_status = std::move(item->error());
          break;
        }
        call->queued_bytes += (*item)->size();
        asio::dispatch(self->executor_, [self, call, frame = std::move(**item)]() mutable {
          self->push_frame(*call, std::move(frame));
        });
      }
    } catch (const std::exception& e) {
      final_status = RpcStatus{code::kInternal, e.what(), {}};
    }
    asio::dispatch(self->executor_, [self, call, status = std::move(final_status)]() mutable {
      call->producer_running = false;
      self->finish_stream(*call, std::move(status));
    });
  }

  void push_frame(Call& call, std::string frame) {
    if (closed_ || call.closed) return;
    charge_answer(call, frame.size());
    call.answer.push(std::move(frame));
    resume(call);
  }

  void finish_stream(Call& call, RpcStatus status) {
    if (closed_ || call.closed || call.answer.completed()) return;
    call.answer.complete(std::move(status));
    resume(call);
  }

  void resume(Call& call) {
    if (call.data_deferred) {
      call.data_deferred = false;
      nghttp2_session_resume_data(session_, call.stream_id);
    }
    flush();
  }

  void taken_from_stream(Call& call, std::size_t n) {
    if (!call.space_wait) return;
    const std::size_t before = call.queued_bytes.fetch_sub(std::min(n, call.queued_bytes.load()));
    if (call.producer_waiting &&
        before - std::min(before, n) < server_->options.stream_high_water) {
      asio::post(executor_, [c = call.shared_from_this()] { c->space_wait->cancel(); });
    }
  }

  void deadline_passed(Call& call) {
    if (closed_ || call.closed || call.headers_submitted()) return;
    answer_status(call, {code::kCancelled, "Timeout expired", {}});
  }

  // Stops whatever still runs for a call: its deadline, its handler.
  void end_call(Call& call) {
    call.closed = true;
    drop_request_bytes(call);
    drop_held_input(call);
    account_.release(call.charged_headers);
    call.charged_headers = 0;
    release_answer(call, call.charged_answer);
    call.deadline.cancel();
    cancel_handler(call);
  }

  void cancel_handler(Call& call) {
    if (!call.handler_running && !call.producer_running) return;
    asio::post(executor_, [c = call.shared_from_this()] {
      c->cancel_handler.emit(asio::cancellation_type::terminal);
      c->cancel_producer.emit(asio::cancellation_type::terminal);
      if (c->space_wait) c->space_wait->cancel();
    });
  }

  // ------------------------------------------------------------ answers

  // The entries point into `headers`, which must outlive them.
  static std::vector<nghttp2_nv> to_nv(const HeaderList& headers) {
    std::vector<nghttp2_nv> nva;
    nva.reserve(headers.size());
    for (const auto& [n, v] : headers) {
      nva.push_back(
          nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(n.data())),
                     const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(v.data())),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nva;
  }

  // A status before any answer goes out as one header block that ends the
  // stream (trailers-only); after the answer headers it goes in the trailers.
  void answer_status(Call& call, RpcStatus status) {
    if (call.closed || call.phase == Call::Phase::kFinished) return;
    if (call.headers_submitted()) {
      finish_stream(call, std::move(status));
      return;
    }
    submit_final_headers(call, status_headers(status, /*trailers_only=*/true));
  }

  void submit_final_headers(Call& call, const HeaderList& headers) {
    const auto nva = to_nv(headers);
    nghttp2_submit_response(session_, call.stream_id, nva.data(), nva.size(), nullptr);
    call.phase = Call::Phase::kFinished;
    call.deadline.cancel();
    drop_request_bytes(call);
    cancel_handler(call);
    flush();
  }

  void submit_answer_headers(Call& call) {
    const auto headers = answer_headers();
    const auto nva = to_nv(headers);
    nghttp2_data_provider provider{};
    provider.read_callback = &Http2Connection::read_answer;
    nghttp2_submit_response(session_, call.stream_id, nva.data(), nva.size(), &provider);
    call.phase = Call::Phase::kAnswering;
    call.deadline.cancel();
    flush();
  }

  tcp::socket socket_;
  ConnectionExecutor executor_;
  std::shared_ptr<ServerState> server_;
  BudgetAccount account_;  // all this connection holds of the server's budget
  nghttp2_session* session_ = nullptr;
  std::string staged_;  // output taken from nghttp2 early, written first
  std::string write_buffer_;
  bool writing_ = false;
  bool in_recv_ = false;
  std::vector<std::uint8_t> read_buffer_;
  FrameBudget budget_;  // messages being received, all calls
  std::unordered_map<std::int32_t, std::shared_ptr<Call>> calls_;
  bool going_away_ = false;
  bool closed_ = false;

  // Where the input stands in the frame sequence (see frame_piece).
  std::size_t preface_left_ = kClientPrefaceBytes;
  std::array<std::uint8_t, kFrameHeaderBytes> frame_head_{};
  std::size_t head_len_ = 0;
  std::size_t frame_left_ = 0;
  bool refused_streams_ = false;  // since the last frame

  asio::steady_timer timer_;  // the preface wait, then the idle waits
  asio::steady_timer admit_timer_;  // retries the messages that wait for room
  bool admit_armed_ = false;
  std::deque<std::int32_t> waiting_calls_;  // their streams, oldest first
  std::size_t held_input_bytes_ = 0;  // all calls' held_input
  std::atomic<bool> preface_seen_{false};
  // When the connection last started waiting (accepted, or its last call
  // ended), in steady-clock ticks; 0 while a call is open.
  std::atomic<std::int64_t> waiting_since_;
  std::atomic<std::int64_t> held_since_{0};  // 0: some call is answered, or none is open
};

}  // namespace

std::shared_ptr<Connection> make_connection(tcp::socket socket, ConnectionExecutor executor,
                                            std::shared_ptr<ServerState> server) {
  return std::make_shared<Http2Connection>(std::move(socket), std::move(executor), std::move(server));
}

}  // namespace orvel::core::rpc
