#include "core/src/grpc/server.h"

#include <google/protobuf/message.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "core/src/grpc/wire.h"

namespace orvel::core::rpc {

namespace {

using asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "orvel_core::grpc::server";

// Request header bytes (names, values and 32 bytes per entry) a call may send.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::uint32_t kStreamWindow = 1u << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kWriteBatch = 256 * 1024;
// A deadline further away than this is as good as none.
constexpr auto kLongestDeadline = std::chrono::hours(24 * 365);

class Connection;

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
  Call(std::int32_t id, const Strand& connection_strand)
      : stream_id(id), deadline(connection_strand) {}

  const std::int32_t stream_id;

  // Request headers.
  std::string path;
  std::optional<std::string> encoding;
  std::optional<std::chrono::nanoseconds> timeout;
  Metadata metadata;
  std::size_t header_bytes = 0;
  const MethodEntry* method = nullptr;

  // Request body: the frame being received.
  std::array<std::uint8_t, 5> prefix{};
  std::size_t prefix_len = 0;
  bool in_message = false;
  std::size_t message_len = 0;
  std::string message;
  std::unique_ptr<google::protobuf::Message> request;  // the first frame, decoded
  bool body_ended = false;
  std::size_t pending_consume = 0;  // flow-control credit held back

  enum class Phase { kHeaders, kReading, kRunning, kAnswering, kFinished };
  Phase phase = Phase::kHeaders;
  bool headers_submitted = false;
  bool closed = false;

  // Answer body.
  std::deque<std::string> out;
  std::size_t out_offset = 0;
  bool out_complete = false;
  RpcStatus trailer_status;
  bool data_deferred = false;
  std::atomic<std::size_t> queued_bytes{0};

  asio::steady_timer deadline;  // on the connection's strand

  // The handler's side: its own strand, and the signal that cancels it
  // (emitted on that strand only).
  std::optional<Strand> strand;
  bool handler_running = false;   // on the connection's strand
  bool producer_running = false;  // likewise
  asio::cancellation_signal cancel_handler;
  asio::cancellation_signal cancel_producer;
  std::unique_ptr<asio::steady_timer> space_wait;  // on the call's strand
  std::atomic<bool> producer_waiting{false};
};

}  // namespace

struct GrpcServer::State {
  State(asio::any_io_executor ex, std::shared_ptr<const CoreServiceDispatcher> d, ServerOptions o)
      : executor(std::move(ex)),
        accept_strand(asio::make_strand(executor)),
        dispatcher(std::move(d)),
        options(o) {}

  asio::any_io_executor executor;
  Strand accept_strand;
  std::shared_ptr<const CoreServiceDispatcher> dispatcher;
  ServerOptions options;

  mutable std::mutex mutex;
  bool shutting_down = false;
  tcp::acceptor* acceptor = nullptr;  // touched on accept_strand only
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;

  void unregister(Connection* c) {
    std::lock_guard lock(mutex);
    connections.erase(c);
  }
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Strand strand, std::shared_ptr<GrpcServer::State> server)
      : socket_(std::move(socket)),
        strand_(std::move(strand)),
        server_(std::move(server)),
        read_buffer_(kReadChunk) {}

  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  const Strand& strand() const { return strand_; }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    if (closed_) co_return;  // shut down before it started
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
    if (!open_session()) {
      close_now();
      co_return;
    }
    flush();  // our settings
    while (!closed_) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(read_buffer_), kUseTuple);
      if (ec || closed_) break;
      in_recv_ = true;
      const auto rv = nghttp2_session_mem_recv(session_, read_buffer_.data(), n);
      in_recv_ = false;
      if (rv < 0) {
        base::log_debug(kLogTarget, "HTTP/2 连接出错，已关闭",
                        {{"error", std::string(nghttp2_strerror(static_cast<int>(rv)))}});
        break;
      }
      signal_write();
      // Done with this connection; a write still under way closes it when
      // it ends.
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0 &&
          !writing_) {
        break;
      }
    }
    close_now();
  }

  // Stops taking new calls and closes once the open ones have ended.
  void start_shutdown() {
    if (session_ == nullptr) {
      close_now();
      return;
    }
    if (closed_ || going_away_) return;
    going_away_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    signal_write();
  }

  void close_now() {
    if (closed_) return;
    closed_ = true;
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
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Connection::on_frame_send);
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
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, server_->options.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0)
      return false;
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return true;
  }

  // Hands nghttp2's pending output to the socket, one write at a time. Not
  // while nghttp2 is inside mem_recv: the reader flushes after it returns.
  void flush() {
    while (!closed_ && !writing_ && !in_recv_) {
      write_buffer_.clear();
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
          asio::bind_executor(strand_,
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

  void signal_write() { flush(); }

  Call* find_call(std::int32_t stream_id) {
    auto it = calls_.find(stream_id);
    return it == calls_.end() ? nullptr : it->second.get();
  }

  std::shared_ptr<Call> shared_call(std::int32_t stream_id) {
    auto it = calls_.find(stream_id);
    return it == calls_.end() ? nullptr : it->second;
  }

  // ---------------------------------------------------------- callbacks

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->calls_.emplace(frame->hd.stream_id,
                           std::make_shared<Call>(frame->hd.stream_id, self->strand_));
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto* self = static_cast<Connection*>(user);
    Call* call = self->find_call(frame->hd.stream_id);
    if (call == nullptr) return 0;
    call->header_bytes += namelen + valuelen + 32;
    if (call->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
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
    auto* self = static_cast<Connection*>(user);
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
    auto* self = static_cast<Connection*>(user);
    auto call = self->shared_call(stream_id);
    if (!call) {
      nghttp2_session_consume_connection(self->session_, len);
      return 0;
    }
    self->receive_body(call, data, len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto* self = static_cast<Connection*>(user);
    auto it = self->calls_.find(stream_id);
    if (it == self->calls_.end()) return 0;
    auto call = std::move(it->second);
    self->calls_.erase(it);
    self->end_call(*call);
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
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
    auto* self = static_cast<Connection*>(user);
    Call* call = self->find_call(stream_id);
    if (call == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t copied = 0;
    while (copied < length && !call->out.empty()) {
      const std::string& front = call->out.front();
      const std::size_t n = std::min(length - copied, front.size() - call->out_offset);
      std::memcpy(buf + copied, front.data() + call->out_offset, n);
      copied += n;
      call->out_offset += n;
      if (call->out_offset == front.size()) {
        call->out.pop_front();
        call->out_offset = 0;
      }
    }
    if (copied > 0) {
      self->taken_from_stream(*call, copied);
      return static_cast<ssize_t>(copied);
    }
    if (!call->out_complete) {
      call->data_deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    std::vector<std::string> storage;
    auto nva = status_headers(call->trailer_status, /*with_content_type=*/false, storage);
    nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
    call->phase = Call::Phase::kFinished;
    return 0;
  }

  // -------------------------------------------------------------- calls

  void start_call(const std::shared_ptr<Call>& call) {
    const CoreServiceDispatcher& dispatcher = *server_->dispatcher;
    call->method = dispatcher.find(call->path);
    if (call->method == nullptr) {
      answer_unimplemented(*call);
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

  void receive_body(const std::shared_ptr<Call>& call, const std::uint8_t* data, std::size_t len) {
    if (call->phase != Call::Phase::kReading) {
      nghttp2_session_consume(session_, call->stream_id, len);
      return;
    }
    const std::size_t limit = server_->dispatcher->limits().decode_limit;
    std::size_t pos = 0;
    while (pos < len && call->phase == Call::Phase::kReading) {
      if (!call->in_message) {
        const std::size_t n = std::min(len - pos, call->prefix.size() - call->prefix_len);
        std::memcpy(call->prefix.data() + call->prefix_len, data + pos, n);
        call->prefix_len += n;
        pos += n;
        if (call->prefix_len < call->prefix.size()) break;
        const std::uint8_t flag = call->prefix[0];
        const std::uint64_t size = (std::uint64_t{call->prefix[1]} << 24) |
                                   (std::uint64_t{call->prefix[2]} << 16) |
                                   (std::uint64_t{call->prefix[3]} << 8) | call->prefix[4];
        if (flag == 1) {
          answer_status(*call, {code::kInternal,
                                "protocol error: received message with compressed-flag but no "
                                "grpc-encoding was specified",
                                {}});
          break;
        }
        if (flag != 0) {
          answer_status(*call, {code::kInternal,
                                "protocol error: received message with invalid compression flag: " +
                                    std::to_string(flag) +
                                    " (valid flags are 0 and 1), while sending request",
                                {}});
          break;
        }
        if (size > limit) {
          answer_status(*call,
                        {code::kOutOfRange,
                         "Error, decoded message length too large: found " + std::to_string(size) +
                             " bytes, the limit is: " + std::to_string(limit) + " bytes",
                         {}});
          break;
        }
        call->in_message = true;
        call->message_len = static_cast<std::size_t>(size);
        call->message.clear();
      } else {
        const std::size_t n = std::min(len - pos, call->message_len - call->message.size());
        call->message.append(reinterpret_cast<const char*>(data + pos), n);
        buffered_ += n;
        pos += n;
      }
      if (call->in_message && call->message.size() == call->message_len) complete_frame(*call);
    }
    // Credit for bytes held in a partial frame is returned while the
    // connection stays within its budget; beyond it, it waits until frames
    // complete, so that a client cannot make us hold more than that.
    const bool holding = call->phase == Call::Phase::kReading && !call->message.empty();
    if (holding && buffered_ > server_->options.connection_buffer_budget) {
      call->pending_consume += len;
      credit_held_ = true;
    } else {
      nghttp2_session_consume(session_, call->stream_id, len);
    }
  }

  void release_credit() {
    if (!credit_held_ || buffered_ > server_->options.connection_buffer_budget) return;
    credit_held_ = false;
    for (auto& [id, call] : calls_) {
      if (call->pending_consume > 0) {
        nghttp2_session_consume(session_, id, call->pending_consume);
        call->pending_consume = 0;
      }
    }
  }

  void drop_request_bytes(Call& call) {
    buffered_ -= std::min(buffered_, call.message.size());
    std::string().swap(call.message);
    call.in_message = false;
    if (call.pending_consume > 0) {
      nghttp2_session_consume_connection(session_, call.pending_consume);
      call.pending_consume = 0;
    }
    release_credit();
  }

  void complete_frame(Call& call) {
    const std::string payload = std::move(call.message);
    call.message.clear();
    buffered_ -= std::min(buffered_, payload.size());
    release_credit();
    call.in_message = false;
    call.prefix_len = 0;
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
    if (call->phase != Call::Phase::kReading) return;
    if (call->in_message || call->prefix_len > 0) {
      answer_status(*call, {code::kInternal, "Unexpected EOF decoding stream.", {}});
    } else if (!call->request) {
      answer_status(*call, {code::kInternal, "Missing request message.", {}});
    } else {
      run_handler(call);
    }
  }

  void run_handler(const std::shared_ptr<Call>& call) {
    call->phase = Call::Phase::kRunning;
    call->handler_running = true;
    call->strand.emplace(asio::make_strand(server_->executor));
    asio::co_spawn(*call->strand,
                   invoke(shared_from_this(), call, server_->dispatcher->handler(),
                          server_->dispatcher->limits()),
                   asio::bind_cancellation_slot(call->cancel_handler.slot(),
                                                detached_in_place(server_->executor.context())));
  }

  static asio::awaitable<void> invoke(std::shared_ptr<Connection> self, std::shared_ptr<Call> call,
                                      std::shared_ptr<const CoreServiceHandler> handler,
                                      CallLimits limits) {
    CallOutcome outcome;
    try {
      outcome = co_await call->method->invoke(std::move(handler), std::move(call->request),
                                              std::move(call->metadata), limits);
    } catch (const std::exception& e) {
      // A cancelled call ends here too; its answer has already been sent.
      outcome = RpcStatus{code::kInternal, e.what(), {}};
    }
    // Dispatch: when the connection's strand is idle the answer goes out from
    // this thread at once.
    asio::dispatch(self->strand_, [self, call, outcome = std::move(outcome)]() mutable {
      self->deliver(call, std::move(outcome));
    });
  }

  void deliver(const std::shared_ptr<Call>& call, CallOutcome outcome) {
    call->handler_running = false;
    if (closed_ || call->closed || call->phase != Call::Phase::kRunning) return;
    if (auto* status = std::get_if<RpcStatus>(&outcome)) {
      answer_status(*call, std::move(*status));
    } else if (auto* frame = std::get_if<EncodedFrame>(&outcome)) {
      call->out.push_back(std::move(*frame));
      call->out_complete = true;
      call->trailer_status = RpcStatus{code::kOk, "", {}};
      submit_answer_headers(*call);
    } else {
      submit_answer_headers(*call);
      call->space_wait = std::make_unique<asio::steady_timer>(*call->strand);
      call->producer_running = true;
      asio::co_spawn(*call->strand,
                     produce(shared_from_this(), call,
                             std::move(std::get<std::unique_ptr<FrameStream>>(outcome)),
                             server_->options.stream_high_water),
                     asio::bind_cancellation_slot(call->cancel_producer.slot(),
                                                  detached_in_place(server_->executor.context())));
    }
  }

  // Pulls the items of a streaming answer on the call's strand, never more
  // than the high-water mark ahead of what the client has taken.
  static asio::awaitable<void> produce(std::shared_ptr<Connection> self, std::shared_ptr<Call> call,
                                       std::unique_ptr<FrameStream> stream,
                                       std::size_t high_water) {
    RpcStatus final_status{code::kOk, "", {}};
    try {
      for (;;) {
        while (call->queued_bytes.load() >= high_water) {
          call->producer_waiting = true;
          call->space_wait->expires_after(std::chrono::milliseconds(50));
          co_await call->space_wait->async_wait(kUseTuple);
          call->producer_waiting = false;
          if ((co_await asio::this_coro::cancellation_state).cancelled() !=
              asio::cancellation_type::none) {
            co_return;
          }
        }
        auto item = co_await stream->next();
        if (!item) break;
        if (!*item) {
          final_status = std::move(item->error());
          break;
        }
        call->queued_bytes += (*item)->size();
        asio::dispatch(self->strand_, [self, call, frame = std::move(**item)]() mutable {
          self->push_frame(*call, std::move(frame));
        });
      }
    } catch (const std::exception& e) {
      final_status = RpcStatus{code::kInternal, e.what(), {}};
    }
    asio::dispatch(self->strand_, [self, call, status = std::move(final_status)]() mutable {
      call->producer_running = false;
      self->finish_stream(*call, std::move(status));
    });
  }

  void push_frame(Call& call, std::string frame) {
    if (closed_ || call.closed) return;
    call.out.push_back(std::move(frame));
    resume(call);
  }

  void finish_stream(Call& call, RpcStatus status) {
    if (closed_ || call.closed || call.out_complete) return;
    call.out_complete = true;
    call.trailer_status = std::move(status);
    resume(call);
  }

  void resume(Call& call) {
    if (call.data_deferred) {
      call.data_deferred = false;
      nghttp2_session_resume_data(session_, call.stream_id);
    }
    signal_write();
  }

  void taken_from_stream(Call& call, std::size_t n) {
    if (!call.space_wait) return;
    const std::size_t before = call.queued_bytes.fetch_sub(std::min(n, call.queued_bytes.load()));
    if (call.producer_waiting &&
        before - std::min(before, n) < server_->options.stream_high_water) {
      asio::post(*call.strand, [c = call.shared_from_this()] { c->space_wait->cancel(); });
    }
  }

  void deadline_passed(Call& call) {
    if (closed_ || call.closed || call.headers_submitted) return;
    answer_status(call, {code::kCancelled, "Timeout expired", {}});
  }

  // Stops whatever still runs for a call: its deadline, its handler.
  void end_call(Call& call) {
    call.closed = true;
    drop_request_bytes(call);
    call.deadline.cancel();
    cancel_handler(call);
  }

  void cancel_handler(Call& call) {
    if (!call.handler_running && !call.producer_running) return;
    asio::post(*call.strand, [c = call.shared_from_this()] {
      c->cancel_handler.emit(asio::cancellation_type::terminal);
      c->cancel_producer.emit(asio::cancellation_type::terminal);
      if (c->space_wait) c->space_wait->cancel();
    });
  }

  // ------------------------------------------------------------ answers

  static std::vector<nghttp2_nv> to_nv(
      const std::vector<std::pair<std::string_view, std::string_view>>& headers) {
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

  // content-type (when asked), the status's metadata, grpc-status and, when
  // the message is not empty, grpc-message. `storage` keeps the texts alive.
  static std::vector<nghttp2_nv> status_headers(const RpcStatus& status, bool with_content_type,
                                                std::vector<std::string>& storage) {
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    storage.reserve(2);
    if (with_content_type) {
      headers.emplace_back(":status", "200");
      headers.emplace_back("content-type", "application/grpc");
    }
    for (const auto& [n, v] : status.metadata) headers.emplace_back(n, v);
    storage.push_back(std::to_string(status.code));
    headers.emplace_back("grpc-status", storage.back());
    if (!status.message.empty()) {
      storage.push_back(percent_encode_grpc_message(status.message));
      headers.emplace_back("grpc-message", storage.back());
    }
    return to_nv(headers);
  }

  void answer_unimplemented(Call& call) {
    const auto nva =
        to_nv({{":status", "200"}, {"grpc-status", "12"}, {"content-type", "application/grpc"}});
    submit_final_headers(call, nva);
  }

  // A status before any answer goes out as one header block that ends the
  // stream (trailers-only); after the answer headers it goes in the trailers.
  void answer_status(Call& call, RpcStatus status) {
    if (call.closed || call.phase == Call::Phase::kFinished) return;
    if (call.headers_submitted) {
      finish_stream(call, std::move(status));
      return;
    }
    std::vector<std::string> storage;
    const auto nva = status_headers(status, /*with_content_type=*/true, storage);
    submit_final_headers(call, nva);
  }

  void submit_final_headers(Call& call, const std::vector<nghttp2_nv>& nva) {
    nghttp2_submit_response(session_, call.stream_id, nva.data(), nva.size(), nullptr);
    call.headers_submitted = true;
    call.phase = Call::Phase::kFinished;
    call.deadline.cancel();
    drop_request_bytes(call);
    cancel_handler(call);
    signal_write();
  }

  void submit_answer_headers(Call& call) {
    const auto nva = to_nv({{":status", "200"}, {"content-type", "application/grpc"}});
    nghttp2_data_provider provider{};
    provider.read_callback = &Connection::read_answer;
    nghttp2_submit_response(session_, call.stream_id, nva.data(), nva.size(), &provider);
    call.headers_submitted = true;
    call.phase = Call::Phase::kAnswering;
    call.deadline.cancel();
    signal_write();
  }

  tcp::socket socket_;
  Strand strand_;
  std::shared_ptr<GrpcServer::State> server_;
  nghttp2_session* session_ = nullptr;
  std::string write_buffer_;
  bool writing_ = false;
  bool in_recv_ = false;
  std::vector<std::uint8_t> read_buffer_;
  std::unordered_map<std::int32_t, std::shared_ptr<Call>> calls_;
  std::size_t buffered_ = 0;  // bytes in partial request frames, all calls
  bool credit_held_ = false;
  bool going_away_ = false;
  bool closed_ = false;
};

}  // namespace

GrpcServer::GrpcServer(asio::any_io_executor executor,
                       std::shared_ptr<const CoreServiceDispatcher> dispatcher,
                       ServerOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(dispatcher), options)) {}

GrpcServer::~GrpcServer() { abort(); }

namespace {

// Accept failures that pass: out of descriptors or memory, a client that
// gave up before we took its connection.
bool transient_accept_error(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::would_block ||
         ec.value() == ENFILE || ec.value() == EPERM || ec.value() == EPROTO;
}

}  // namespace

asio::awaitable<base::Status> GrpcServer::serve(tcp::acceptor acceptor) {
  auto state = state_;
  // Gives the error that ended serving, if one did.
  auto accept_loop = [](std::shared_ptr<State> state,
                        tcp::acceptor acceptor) -> asio::awaitable<asio::error_code> {
    {
      std::lock_guard lock(state->mutex);
      if (state->shutting_down) co_return asio::error_code();
    }
    asio::error_code error;
    // A bound acceptor that is not listening yet starts here; listening
    // again only sets the backlog.
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) co_return error;
    state->acceptor = &acceptor;
    asio::steady_timer backoff(state->accept_strand);
    for (;;) {
      Strand strand = asio::make_strand(state->executor);
      auto [ec, socket] = co_await acceptor.async_accept(strand, kUseTuple);
      if (ec) {
        if (!acceptor.is_open() || ec == asio::error::operation_aborted) break;
        if (!transient_accept_error(ec)) {
          error = ec;
          break;
        }
        // Wait a little instead of spinning on the same failure.
        base::log_warn(kLogTarget, "接受 RPC 连接失败", {{"error", ec.message()}});
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(kUseTuple);
        continue;
      }
      asio::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto connection = std::make_shared<Connection>(std::move(socket), strand, state);
      {
        std::lock_guard lock(state->mutex);
        if (state->shutting_down) break;
        state->connections.emplace(connection.get(), connection);
      }
      asio::co_spawn(strand, connection->run(), asio::detached);
    }
    state->acceptor = nullptr;
    co_return error;
  };
  const asio::error_code error = co_await asio::co_spawn(
      state->accept_strand, accept_loop(state, std::move(acceptor)), asio::use_awaitable);
  if (error) shutdown();  // the open calls still finish
  // Draining: wait for the connections to close as their calls end.
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->connections.empty()) break;
    }
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(kUseTuple);
  }
  if (error) co_return base::make_error(error.message());
  co_return base::Status();
}

namespace {

// Closes the listener and hands every open connection to `act` on its strand.
template <typename Act>
void stop_server(const std::shared_ptr<GrpcServer::State>& shared, Act act) {
  GrpcServer::State& state = *shared;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(state.mutex);
    state.shutting_down = true;
    for (auto& [raw, weak] : state.connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  asio::post(state.accept_strand, [shared] {
    if (shared->acceptor != nullptr) {
      asio::error_code ignored;
      shared->acceptor->close(ignored);
    }
  });
  for (auto& c : open) asio::post(c->strand(), [c, act] { act(*c); });
}

}  // namespace

void GrpcServer::shutdown() {
  stop_server(state_, [](Connection& c) { c.start_shutdown(); });
}

void GrpcServer::abort() {
  stop_server(state_, [](Connection& c) { c.close_now(); });
}

std::size_t GrpcServer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

}  // namespace orvel::core::rpc
