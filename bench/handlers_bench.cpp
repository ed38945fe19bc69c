// Thread pages through the real service: GetThreadDetail answered from the
// archive while the forum is unreachable, and GetThreadDetailPoOnly answered
// from the thread-page cache (a full GetThreadDetail never reads that cache:
// a page the archive cannot answer is fetched afresh), in calls per second
// at 1 and 64 calls in flight. Each figure stands beside Echo, measured in
// the same run on the same connection with the same load: the ratio is the
// handler's cost over the transport's.
//
// ParseHtmlToAstBatch: 10,000 forum post bodies (about 5 MB, over the
// service's 4 MiB request limit in one call) sent as `batches` calls at
// once, each call one job on the service's blocking pool, beside one thread
// of this process parsing the same posts with the same parser in the same
// run (posts_per_s over one_thread_posts_per_s; the machine's core count is
// reported beside it).
//
// GetImage: one cached 64 MiB image streamed to 16 clients at once on one
// connection, the service's peak resident memory over those streams
// (its high-water mark, reset just before them) beside the image's own
// size: every client's stream is cut from the one cached copy, so the
// growth should stay a fraction of the image, far below 16 copies. And the
// MB/s of one stream beside reading the same bytes from a file (warm in
// the page cache) in the same chunk size, in the same run.
//
// The services run as child processes as the front end starts them; the
// client is one asynchronous completion-queue loop in this process (the
// image streams: one thread per stream).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "bench/core_service.h"
#include "bench/corpus.h"
#include "common/src/ast/html.h"
#include "core/src/models/api/models.h"
#include "core/src/storage/db/store.h"
#include "core/src/storage/db/thread.h"
#include "core/v1/core.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = ::core::v1;
namespace wire = orvel::core::models::api;

constexpr std::int32_t kThread = 100;

// The image the streams carry: the largest body the image fetch accepts.
constexpr std::string_view kBigImage = "2024-01-01/big";
constexpr std::string_view kBigImageExt = ".gif";
constexpr std::size_t kBigImageBytes = std::size_t{64} << 20;
constexpr std::size_t kBigImagePiece = 65536;  // of the fake host's chunked body
constexpr std::size_t kImageChunkBytes = 524288;

// A piece of the big image's body: a GIF signature opens every piece, and
// only the first is read as one.
std::string big_image_piece() { return "GIF89a" + std::string(kBigImagePiece - 6, 'x'); }

using orvel::bench::drain;
using orvel::bench::json_number_after;
using orvel::bench::read_line;
using orvel::bench::run_calls;

// The fake forum of the tests, answering the author-only page.
struct FakeForum {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
  int port = 0;
  std::string ca_file;

  FakeForum() {
    int in[2], out[2];
    // Close-on-exec: a child that kept the write end of its own standard
    // input would never see it end, and the bench would wait on it at exit.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const std::string script = std::string(ORVEL_SOURCE_DIR) + "/core/tests/fake_forum/fake_forum.py";
      execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child = in[1];
    from_child = out[0];
    const std::string hello = read_line(from_child);
    port = std::atoi(json_number_after(hello, "https_port").c_str());
    const auto ca = hello.find("\"ca_file\": \"");
    if (port == 0 || ca == std::string::npos) {
      std::fprintf(stderr, "the fake forum did not start: %s\n", hello.c_str());
      std::exit(1);
    }
    ca_file = hello.substr(ca + 12, hello.find('"', ca + 12) - (ca + 12));
  }
  void command(const std::string& json) {
    const std::string line = json + "\n";
    if (write(to_child, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    read_line(from_child);
  }
  ~FakeForum() {
    close(to_child);
    int st = 0;
    waitpid(pid, &st, 0);
  }
};

std::string post_json(int id, int fid, const std::string& content) {
  return "{\\\"id\\\":" + std::to_string(id) + ",\\\"fid\\\":" + std::to_string(fid) +
         ",\\\"user_hash\\\":\\\"abcdefg\\\",\\\"name\\\":\\\"无名氏\\\",\\\"title\\\":\\\"无标题\\\","
         "\\\"content\\\":\\\"" + content + "\\\",\\\"now\\\":\\\"2024-01-02(二)11:04:05\\\",\\\"img\\\":\\\"\\\","
         "\\\"ext\\\":\\\"\\\",\\\"admin\\\":0,\\\"sage\\\":0,\\\"Hide\\\":0,\\\"ReplyCount\\\":40";
}

const std::string kContent = "这是一条用于测量的回复内容，包含一些常见的中文字符和标点。>>No.12345 引用";

// A thread of 40 replies, its first page archived fresh in the store of
// `app_dir`.
void archive_first_page(const fs::path& app_dir) {
  fs::create_directories(app_dir);
  fs::permissions(app_dir, fs::perms::owner_all);
  auto store = orvel::core::storage::db::open_local_store(app_dir);
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().chain_text().c_str());
    std::exit(1);
  }
  wire::Thread page;
  page.id = kThread;
  page.fid = 4;
  page.user_hash = "abcdefg";
  page.content = kContent;
  page.now = {1704164645, 0};
  page.reply_count = 40;
  for (int i = 1; i <= 19; ++i) {
    wire::Post reply;
    reply.id = 1000 + i;
    reply.fid = 4;
    reply.user_hash = "hijklmn";
    reply.content = kContent;
    reply.now = {1704164645 + i, 0};
    page.replies.push_back(reply);
  }
  if (auto st = orvel::core::storage::db::archive_thread_detail(*store, page, kThread, 1, true); !st) {
    std::fprintf(stderr, "archive: %s\n", st.error().chain_text().c_str());
    std::exit(1);
  }
}

// orvel-core as the front end starts it, on its own application directory.
struct Service : orvel::bench::CoreService {
  Service(const fs::path& config_home, const std::string& api_base, const std::string& ca_file,
          const std::string& image_cdn = "https://127.0.0.1:9")
      : CoreService(ORVEL_CORE_BINARY, config_home, api_base, ca_file, image_cdn) {}
};

// The services' folders lie below `root`, which the caller owns and
// removes once the services have stopped.
struct Services {
  fs::path root;
  std::unique_ptr<FakeForum> forum;
  std::unique_ptr<Service> archive;     // forum unreachable
  std::unique_ptr<Service> page_cache;  // the fake forum behind it
  std::unique_ptr<Service> images;      // the fake forum as its image host

  explicit Services(fs::path folder) : root(std::move(folder)) {
    archive_first_page(root / "archive" / "orvel");
    archive = std::make_unique<Service>(root / "archive", "https://127.0.0.1:9", "");

    forum = std::make_unique<FakeForum>();
    std::string body = post_json(kThread, 4, kContent) + ",\\\"Replies\\\":[";
    for (int i = 1; i <= 19; ++i) {
      if (i > 1) body += ',';
      body += post_json(1000 + i, 4, kContent);
      body += '}';
    }
    body += "]}";
    forum->command(R"({"cmd":"default","path":"/api/po","response":{"status":200,"body":")" + body + "\"}}");
    const std::string forum_url = "https://127.0.0.1:" + std::to_string(forum->port);
    page_cache = std::make_unique<Service>(root / "page_cache", forum_url, forum->ca_file);

    // The big image as a chunked body of its pieces.
    forum->command(R"({"cmd":"default","path":"/image/)" + std::string(kBigImage) + std::string(kBigImageExt) +
                   R"(","response":{"status":200,"headers":{"Content-Type":"image/gif"},"stream":{"chunk":")" +
                   big_image_piece() + R"(","count":)" + std::to_string(kBigImageBytes / kBigImagePiece) + "}}}");
    images = std::make_unique<Service>(root / "images", forum_url, forum->ca_file, forum_url);
  }
  ~Services() {
    archive.reset();
    page_cache.reset();
    images.reset();
    forum.reset();
  }
};

Services& services() {
  // Destroyed at exit in the reverse order: the services stop, then the
  // folder goes. The folder is complete before the services start, so that
  // a start that ends the run still has it removed.
  static const orvel::base::testing::TempDir root("bench-handlers");
  static Services s(root.path());
  return s;
}

template <typename Response, typename Start>
double calls_per_second(grpc::CompletionQueue& cq, int total, int in_flight, Start start) {
  const auto t0 = std::chrono::steady_clock::now();
  run_calls<Response>(cq, total, in_flight, start);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  return total / took.count();
}

// The method under test for `state.range(0)` batches, then Echo on the same
// service and connection for as many calls.
template <typename Response, typename Start>
void measure(benchmark::State& state, Service& service, Start start) {
  const int in_flight = static_cast<int>(state.range(0));
  constexpr int kBatch = 2000;
  grpc::CompletionQueue cq;
  auto echo = [&service](grpc::ClientContext* context, grpc::CompletionQueue* queue) {
    v1::EchoRequest request;
    request.set_message("bench");
    return service.stub->AsyncEcho(context, request, queue);
  };
  run_calls<Response>(cq, 200, in_flight, start);  // connection up, caches warm
  run_calls<v1::MessageResponse>(cq, 200, in_flight, echo);
  std::int64_t calls = 0;
  for (auto _ : state) {
    run_calls<Response>(cq, kBatch, in_flight, start);
    calls += kBatch;
  }
  state.SetItemsProcessed(calls);
  const double echo_rate = calls_per_second<v1::MessageResponse>(cq, kBatch * 2, in_flight, echo);
  const double rate = calls_per_second<Response>(cq, kBatch * 2, in_flight, start);
  state.counters["calls_per_s"] = rate;
  state.counters["echo_calls_per_s"] = echo_rate;
  state.counters["echo_over_method"] = echo_rate / rate;
  drain(cq);
}

void BM_ThreadDetailFromArchive(benchmark::State& state) {
  Service& service = *services().archive;
  measure<v1::ThreadDetailResponse>(state, service, [&service](grpc::ClientContext* context,
                                                               grpc::CompletionQueue* queue) {
    v1::GetThreadDetailRequest request;
    request.set_thread_id(kThread);
    request.set_page(1);
    return service.stub->AsyncGetThreadDetail(context, request, queue);
  });
}

void BM_PoOnlyFromPageCache(benchmark::State& state) {
  Service& service = *services().page_cache;
  measure<v1::ThreadDetailResponse>(state, service, [&service](grpc::ClientContext* context,
                                                               grpc::CompletionQueue* queue) {
    v1::GetThreadDetailPoOnlyRequest request;
    request.set_thread_id(kThread);
    request.set_page(1);
    return service.stub->AsyncGetThreadDetailPoOnly(context, request, queue);
  });
}

std::vector<std::string> batch_posts() {
  auto corpus = orvel::bench::Corpus::load();
  if (!corpus) {
    std::fprintf(stderr, "%s\n", corpus.error().c_str());
    std::exit(1);
  }
  return corpus->forum_post_html(10000);
}

void BM_AstBatchAcrossBlockingPool(benchmark::State& state) {
  static const std::vector<std::string> posts = batch_posts();
  Service& service = *services().archive;
  const int batches = static_cast<int>(state.range(0));
  std::vector<v1::ParseHtmlToAstBatchRequest> requests(batches);
  for (std::size_t i = 0; i < posts.size(); ++i) requests[i % batches].add_items()->set_html(posts[i]);
  int next = 0;
  auto start = [&](grpc::ClientContext* context, grpc::CompletionQueue* queue) {
    return service.stub->AsyncParseHtmlToAstBatch(context, requests[next++ % batches], queue);
  };
  grpc::CompletionQueue cq;
  run_calls<v1::ParseHtmlToAstBatchResponse>(cq, batches, batches, start);  // warm
  std::int64_t parsed = 0;
  double service_seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    run_calls<v1::ParseHtmlToAstBatchResponse>(cq, batches, batches, start);
    service_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    parsed += static_cast<std::int64_t>(posts.size());
  }
  drain(cq);
  state.SetItemsProcessed(parsed);

  // The baseline: one thread here, the same posts, no terms, the kaomoji fix on.
  std::vector<orvel::common::HtmlItem> items;
  for (const auto& html : posts) items.emplace_back(html, std::vector<std::string>{});
  const auto t0 = std::chrono::steady_clock::now();
  const auto asts = orvel::common::parse_html_item_to_ast_json(items, true);
  const double one_thread_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  benchmark::DoNotOptimize(asts.data());
  const double rate = static_cast<double>(parsed) / service_seconds;
  const double one_thread_rate = static_cast<double>(posts.size()) / one_thread_seconds;
  state.counters["posts_per_s"] = rate;
  state.counters["one_thread_posts_per_s"] = one_thread_rate;
  state.counters["service_over_one_thread"] = rate / one_thread_rate;
  state.counters["cores"] = std::thread::hardware_concurrency();
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
std::int64_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atoll(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

// Sets the process's resident high-water mark back to what it holds now.
bool reset_peak_rss(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// One GetImage call of the big image read to its end: the bytes received.
// Exits on a failed call or a chunk over the chunk size.
std::size_t stream_big_image(v1::CoreService::Stub& stub) {
  grpc::ClientContext context;
  v1::GetImageRequest request;
  request.set_img(std::string(kBigImage));
  request.set_ext(std::string(kBigImageExt));
  auto reader = stub.GetImage(&context, request);
  v1::ImageResponse message;
  std::size_t bytes = 0;
  while (reader->Read(&message)) {
    if (message.data().size() > kImageChunkBytes) {
      std::fprintf(stderr, "a chunk of %zu bytes\n", message.data().size());
      std::exit(1);
    }
    bytes += message.data().size();
  }
  const grpc::Status status = reader->Finish();
  if (!status.ok() || bytes != kBigImageBytes) {
    std::fprintf(stderr, "GetImage: %d %s, %zu bytes\n", status.error_code(), status.error_message().c_str(), bytes);
    std::exit(1);
  }
  return bytes;
}

constexpr double kMiB = 1024.0 * 1024.0;

// 16 clients stream the cached image at once. The service's resident
// growth over the streams is its high-water mark, reset before them, less
// what it held before; a sampler reading its resident size every
// millisecond stands in where the mark cannot be reset.
void BM_ImageStreamsPeakMemory(benchmark::State& state) {
  Service& service = *services().images;
  const int clients = static_cast<int>(state.range(0));
  stream_big_image(*service.stub);  // fetched and cached once; the connection up
  std::int64_t worst_growth_kib = 0;
  std::int64_t rss_before_kib = 0;
  bool peak_reset = true;
  double seconds = 0;
  std::size_t streamed = 0;
  for (auto _ : state) {
    rss_before_kib = status_kib(service.process.pid, "VmRSS");
    peak_reset = reset_peak_rss(service.process.pid) && peak_reset;
    std::atomic<bool> running{true};
    std::atomic<std::int64_t> sampled_peak_kib{rss_before_kib};
    std::thread sampler([&] {
      while (running.load()) {
        const std::int64_t rss = status_kib(service.process.pid, "VmRSS");
        if (rss > sampled_peak_kib.load()) sampled_peak_kib.store(rss);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> streams;
    for (int i = 0; i < clients; ++i) streams.emplace_back([&service] { stream_big_image(*service.stub); });
    for (auto& t : streams) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    running.store(false);
    sampler.join();
    streamed += kBigImageBytes * static_cast<std::size_t>(clients);
    const std::int64_t mark_kib = peak_reset ? status_kib(service.process.pid, "VmHWM") : 0;
    worst_growth_kib = std::max(worst_growth_kib, std::max(mark_kib, sampled_peak_kib.load()) - rss_before_kib);
  }
  const double image_mib = static_cast<double>(kBigImageBytes) / kMiB;
  const double growth_mib = static_cast<double>(worst_growth_kib) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(streamed));
  state.counters["image_mib"] = image_mib;
  state.counters["rss_before_mib"] = static_cast<double>(rss_before_kib) / 1024.0;
  state.counters["peak_growth_mib"] = growth_mib;
  state.counters["growth_over_image"] = growth_mib / image_mib;
  state.counters["growth_per_client_mib"] = growth_mib / clients;
  state.counters["peak_mark_reset"] = peak_reset ? 1 : 0;
  state.counters["all_streams_mb_per_s"] = static_cast<double>(streamed) / 1e6 / seconds;
}

// One stream of the cached image beside reading the same bytes from a file
// (warm in the page cache) in the same chunk size.
void BM_OneImageStream(benchmark::State& state) {
  Service& service = *services().images;
  stream_big_image(*service.stub);
  const fs::path file = services().root / "big.gif";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string piece = big_image_piece();
    for (std::size_t i = 0; i < kBigImageBytes / kBigImagePiece; ++i) out << piece;
  }
  double stream_seconds = 0, file_seconds = 0;
  std::size_t streamed = 0;
  std::string chunk(kImageChunkBytes, '\0');
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    streamed += stream_big_image(*service.stub);
    stream_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    t0 = std::chrono::steady_clock::now();
    const int fd = ::open(file.c_str(), O_RDONLY);
    std::size_t read_bytes = 0;
    for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;) {
      read_bytes += static_cast<std::size_t>(n);
      benchmark::DoNotOptimize(chunk.data());
    }
    ::close(fd);
    file_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (read_bytes != kBigImageBytes) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(streamed));
  const double stream_rate = static_cast<double>(streamed) / 1e6 / stream_seconds;
  const double file_rate = static_cast<double>(streamed) / 1e6 / file_seconds;
  state.counters["stream_mb_per_s"] = stream_rate;
  state.counters["file_read_mb_per_s"] = file_rate;
  state.counters["stream_over_file_read"] = stream_rate / file_rate;
}

BENCHMARK(BM_AstBatchAcrossBlockingPool)->ArgName("batches")->Arg(4)->Arg(8)->Arg(32)->UseRealTime()
    ->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreadDetailFromArchive)->ArgName("in_flight")->Arg(1)->Arg(64)->UseRealTime()->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoOnlyFromPageCache)->ArgName("in_flight")->Arg(1)->Arg(64)->UseRealTime()->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageStreamsPeakMemory)->ArgName("clients")->Arg(16)->Iterations(3)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneImageStream)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
