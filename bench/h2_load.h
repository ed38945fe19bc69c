// A lean HTTP/2 load client for unary gRPC calls: several connections, each
// keeping a number of streams open, each stream one call, until a total of
// calls has been answered. One thread drives each connection over a
// blocking socket, so that the client costs little beside the server it
// measures (a client on the stock gRPC library needs a processor of its own
// for every ~50,000 calls a second).
//
// Every call sends the same request: its headers, then one DATA frame with
// the gRPC message (flag byte, 4-byte big-endian length, message). A call
// counts when its stream closes with "grpc-status: 0" in its trailers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/run_support.h"

namespace orvel::bench {

// Totals from one run: calls closed with grpc-status 0, other closed calls, and the wall time from
// the first stream to the last join.
struct H2LoadResult {
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  double seconds = 0;
};

// Holds the target and the framed request; run opens the connections, gives each one a thread that
// keeps up to `streams` calls in flight while shared tickets last, and sums their counts.
class H2Load {
 public:
  // `path`: the method's path ("/core.v1.CoreService/Echo"); `message`: the
  // serialized request.
  H2Load(std::string host, std::uint16_t port, std::string path, const std::string& message)
      : host_(std::move(host)), port_(port), path_(std::move(path)) {
    // gRPC length prefix: flag 0, then the length big-endian, so a 300-byte message starts 00 00
    // 00 01 2C.
    body_.push_back('\0');
    const auto n = static_cast<std::uint32_t>(message.size());
    body_.push_back(static_cast<char>(n >> 24));
    body_.push_back(static_cast<char>(n >> 16));
    body_.push_back(static_cast<char>(n >> 8));
    body_.push_back(static_cast<char>(n));
    body_ += message;
  }

  // Makes `total` calls over `connections` connections with `streams` open
  // on each; ends the process when a connection cannot be made.
  H2LoadResult run(unsigned connections, unsigned streams, std::uint64_t total) {
    // One ticket per call, shared by all connections; a connection that finds none left stops
    // starting calls, so together they start exactly total.
    std::atomic<std::uint64_t> tickets{total};
    std::vector<Connection> conns(connections);
    for (auto& c : conns) c.open(*this, streams, &tickets);
    // Timing starts after every connection is open, so connecting is not measured.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto& c : conns) threads.emplace_back([&c] { c.drive(); });
    for (auto& t : threads) t.join();
    H2LoadResult result;
    result.seconds = seconds_since(start);
    // The threads have been joined, so their plain counters can be read without locks.
    for (auto& c : conns) {
      result.ok += c.ok;
      result.failed += c.failed;
    }
    return result;
  }

 private:
  // One HTTP/2 client session over one socket, used only by its thread in drive; nghttp2 calls
  // back into it with this object as user data.
  struct Connection {
    const H2Load* load = nullptr;
    int fd = -1;
    nghttp2_session* session = nullptr;
    unsigned streams = 0;
    // Calls started but not yet closed; drive returns when this falls to zero and no ticket is
    // left.
    unsigned open_streams = 0;
    std::atomic<std::uint64_t>* tickets = nullptr;
    std::uint64_t ok = 0;
    std::uint64_t failed = 0;
    std::vector<nghttp2_nv> headers;
    // Per stream: whether its trailers said grpc-status 0; how much of the
    // body went out. Indexed by stream id / 2 (client streams are odd).
    std::vector<std::uint8_t> status_ok;
    std::vector<std::size_t> sent;

    Connection() = default;
    Connection(const Connection&) = delete;
    ~Connection() {
      if (session != nullptr) nghttp2_session_del(session);
      if (fd >= 0) ::close(fd);
    }

    void open(const H2Load& owner, unsigned per_connection, std::atomic<std::uint64_t>* shared_tickets) {
      load = &owner;
      streams = per_connection;
      tickets = shared_tickets;
      fd = connect_to(owner.host_, owner.port_);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      nghttp2_session_callbacks* cbs = nullptr;
      nghttp2_session_callbacks_new(&cbs);
      nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::on_header);
      nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::on_stream_close);
      nghttp2_session_client_new(&session, cbs, this);
      nghttp2_session_callbacks_del(cbs);
      // Raises the flow-control windows: 16 MiB for each stream and 1 GiB for the connection.
      const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 24}};
      nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
      nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, 1 << 30);
      auto nv = [](const char* name, const std::string& value) {
        return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
                          value.size(), NGHTTP2_NV_FLAG_NONE};
      };
      // Static strings and the authority member keep the header values alive, since the headers
      // vector only points at them and is reused for every call.
      static const std::string post = "POST", http = "http", grpc = "application/grpc", trailers = "trailers";
      authority = owner.host_ + ":" + std::to_string(owner.port_);
      headers = {nv(":method", post), nv(":scheme", http), nv(":path", owner.path_), nv(":authority", authority),
                 nv("content-type", grpc), nv("te", trailers)};
    }

    bool take_ticket() {
      // A failed compare_exchange_weak reloads left, so the loop retries until it takes one ticket
      // or sees zero; the count never goes below zero.
      std::uint64_t left = tickets->load(std::memory_order_relaxed);
      while (left > 0) {
        if (tickets->compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
      }
      return false;
    }

    void start_call() {
      nghttp2_data_provider provider{};
      provider.read_callback = &Connection::read_body;
      const std::int32_t id = nghttp2_submit_request(session, nullptr, headers.data(), headers.size(), &provider, nullptr);
      if (id < 0) fail("cannot submit a request");
      // Client stream ids are odd, so ids 1, 3, 5 map to slots 0, 1, 2; the tables grow to 1024
      // slots past the new one at a time.
      const auto slot = static_cast<std::size_t>(id) / 2;
      if (status_ok.size() <= slot) {
        status_ok.resize(slot + 1024);
        sent.resize(slot + 1024);
      }
      // Reset before any frame goes out, since read_body and on_header index these slots by stream
      // id.
      status_ok[slot] = 0;
      sent[slot] = 0;
      ++open_streams;
    }

    void drive() {
      while (open_streams < streams && take_ticket()) start_call();
      std::vector<std::uint8_t> in(256 * 1024);
      // Each round writes pending frames, blocks for input, lets nghttp2 run the callbacks that
      // close streams, then tops up with new calls; the loop ends once every started call has
      // closed and no ticket remains.
      while (open_streams > 0) {
        flush();
        const ssize_t n = ::read(fd, in.data(), in.size());
        // A closed or failed socket, or bytes nghttp2 rejects, are handed to fail.
        if (n <= 0) fail("the server closed a load connection");
        if (nghttp2_session_mem_recv(session, in.data(), static_cast<std::size_t>(n)) < 0) fail("bad HTTP/2 input");
        while (open_streams < streams && take_ticket()) start_call();
      }
    }

    void flush() {
      // All frames nghttp2 has ready are gathered first, then written by a loop that handles
      // partial writes.
      std::string out;
      for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n < 0) fail("nghttp2 send failed");
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      std::size_t done = 0;
      while (done < out.size()) {
        const ssize_t w = ::write(fd, out.data() + done, out.size() - done);
        if (w <= 0) fail("write to a load connection failed");
        done += static_cast<std::size_t>(w);
      }
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source*, void* user) {
      auto* self = static_cast<Connection*>(user);
      const std::string& body = self->load->body_;
      std::size_t& sent = self->sent[static_cast<std::size_t>(id) / 2];
      // Copies what fits in the frame from where this stream left off; EOF is set with the last
      // byte, which ends the request side. Even an empty message sends its 5-byte prefix.
      const std::size_t n = std::min(length, body.size() - sent);
      std::memcpy(buf, body.data() + sent, n);
      sent += n;
      if (sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
      auto* self = static_cast<Connection*>(user);
      // Only the exact header grpc-status with the value 0 marks success; any two-byte status
      // value does not match.
      if (namelen == 11 && std::memcmp(name, "grpc-status", 11) == 0 && valuelen == 1 && value[0] == '0') {
        self->status_ok[static_cast<std::size_t>(frame->hd.stream_id) / 2] = 1;
      }
      return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
      auto* self = static_cast<Connection*>(user);
      // A stream that closes without grpc-status 0, including one that is reset or ended early,
      // counts as failed.
      if (self->status_ok[static_cast<std::size_t>(id) / 2] != 0) {
        ++self->ok;
      } else {
        ++self->failed;
      }
      --self->open_streams;
      return 0;
    }

    std::string authority;
  };

  static int connect_to(const std::string& host, std::uint16_t port) {
    // A colon in host picks IPv6, so host must be a numeric address of either family.
    const bool v6 = host.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket() failed");
    int rc = -1;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) fail("cannot connect to " + host + ":" + std::to_string(port));
    return fd;
  }

  std::string host_;
  std::uint16_t port_;
  std::string path_;
  std::string body_;
};

}  // namespace orvel::bench
