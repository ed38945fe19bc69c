// Word segmentation over the synthetic corpus's raw text, beside
// python3-jieba (the reference the cuts are checked against) on the same
// text in the same run.
//
//   SearchCut/jieba       cut_for_search without the new-word step, in Python
//   SearchCut             the same cut here, one thread; x_jieba = speed ratio
//   NormalCut, NormalCutNewWords   the normal cut without and with the model
//   BuildSegmenter/jieba  loading the dictionary in a fresh Python process
//   BuildSegmenter        building the built-in segmenter in a fresh process
//                         (this binary run with --build-probe), with the
//                         forum's handful of user words; rss_MB = resident
//                         growth after building, and after cutting the corpus
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "bench/corpus.h"
#include "common/src/segmenter/segmenter.h"

namespace {

using orvel::common::Segmenter;

const std::vector<std::string>& posts() {
  static const std::vector<std::string> p = [] {
    auto corpus = orvel::bench::Corpus::load();
    if (!corpus) {
      std::fprintf(stderr, "%s\n", corpus.error().c_str());
      std::exit(1);
    }
    return corpus->posts(4000, 42, 10, 120);
  }();
  return p;
}

std::int64_t total_bytes() {
  std::int64_t n = 0;
  for (const auto& s : posts()) n += static_cast<std::int64_t>(s.size());
  return n;
}

const Segmenter& segmenter() {
  static const Segmenter seg = [] {
    auto s = Segmenter::builtin();
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().c_str());
      std::exit(1);
    }
    return std::move(*s);
  }();
  return seg;
}

// The reference script's folder, one for the whole run, removed at exit.
// It is the script's temporary directory too, where jieba keeps its
// dictionary cache (jieba.cache): the first run writes it and the later
// ones load it, as they would from a shared temporary directory, but
// nothing is left there.
const std::filesystem::path& jieba_dir() {
  static const orvel::base::testing::TempDir dir("bench-segment-jieba");
  return dir.path();
}

// Runs the reference script in `mode` over the posts; returns the numbers it
// writes.
std::vector<double> run_jieba(const char* mode) {
  const std::filesystem::path& dir = jieba_dir();
  const auto in = dir / "in.txt", out = dir / "out.txt";
  std::error_code ignored;
  std::filesystem::remove(out, ignored);  // a run that fails must not read the numbers of the one before
  {
    std::ofstream f(in);
    for (const auto& s : posts()) f << s << '\n';
  }
  const std::string cmd = "TMPDIR='" + dir.string() + "' /usr/bin/python3 '" + ORVEL_JIEBA_ORACLE + "' " + mode +
                          " '" + in.string() + "' '" + out.string() + "'";
  std::vector<double> values;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(out);
    for (double v; f >> v;) values.push_back(v);
  }
  return values;
}

double jieba_search_bytes_per_second = 0;

void BM_SearchCut_jieba(benchmark::State& state) {
  for (auto _ : state) {
    const auto v = run_jieba("time_search");
    if (v.empty() || v[0] <= 0) {
      state.SkipWithError("python3-jieba did not run");
      return;
    }
    state.SetIterationTime(v[0]);
    jieba_search_bytes_per_second = static_cast<double>(total_bytes()) / v[0];
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_SearchCut_jieba)->Name("SearchCut/jieba")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void cut_all(benchmark::State& state, void (*cut)(const Segmenter&, std::string_view, std::vector<std::string_view>&)) {
  const Segmenter& seg = segmenter();
  const std::int64_t bytes = total_bytes();
  std::vector<std::string_view> words;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& p : posts()) {
      words.clear();
      cut(seg, p, words);
      benchmark::DoNotOptimize(words.data());
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(state.iterations() * bytes);
  if (jieba_search_bytes_per_second > 0 && seconds > 0) {
    const double ours = static_cast<double>(state.iterations() * bytes) / seconds;
    state.counters["x_jieba"] = ours / jieba_search_bytes_per_second;
  }
}

void BM_SearchCut(benchmark::State& state) {
  cut_all(state, [](const Segmenter& s, std::string_view t, std::vector<std::string_view>& out) {
    s.cut_for_search(t, false, out);
  });
}
BENCHMARK(BM_SearchCut)->Unit(benchmark::kMillisecond);

void BM_NormalCut(benchmark::State& state) {
  cut_all(state, [](const Segmenter& s, std::string_view t, std::vector<std::string_view>& out) {
    s.cut(t, false, out);
  });
}
BENCHMARK(BM_NormalCut)->Unit(benchmark::kMillisecond);

void BM_NormalCutNewWords(benchmark::State& state) {
  cut_all(state, [](const Segmenter& s, std::string_view t, std::vector<std::string_view>& out) {
    s.cut(t, true, out);
  });
}
BENCHMARK(BM_NormalCutNewWords)->Unit(benchmark::kMillisecond);

double jieba_build_seconds = 0;

void BM_BuildSegmenter_jieba(benchmark::State& state) {
  for (auto _ : state) {
    const auto v = run_jieba("time_init");
    if (v.size() != 2) {
      state.SkipWithError("python3-jieba did not run");
      return;
    }
    state.SetIterationTime(v[0]);
    jieba_build_seconds = v[0];
    state.counters["rss_MB"] = v[1] / 1024.0;
  }
}
BENCHMARK(BM_BuildSegmenter_jieba)
    ->Name("BuildSegmenter/jieba")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

long resident_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// In a fresh process: seconds to build, then resident growth in KiB after
// building and after cutting every post once.
int build_probe() {
  posts();
  const long before = resident_kib();
  const auto start = std::chrono::steady_clock::now();
  auto seg = Segmenter::builtin();
  if (!seg) return 1;
  for (const char* w : {"肥宅", "真香", "红岛", "绿岛", "蓝岛", "白岛", "黄岛", "紫岛", "黑岛"}) seg->add_word(w);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long built = resident_kib();
  std::vector<std::string_view> words;
  for (const auto& p : posts()) {
    words.clear();
    seg->cut_for_search(p, false, words);
  }
  std::printf("%.9f %ld %ld\n", seconds, built - before, resident_kib() - before);
  return 0;
}

void BM_BuildSegmenter(benchmark::State& state) {
  for (auto _ : state) {
    const std::string cmd = "/proc/" + std::to_string(getpid()) + "/exe --build-probe";
    FILE* p = popen(cmd.c_str(), "r");
    double seconds = 0;
    long built = 0, used = 0;
    const bool ok = p && std::fscanf(p, "%lf %ld %ld", &seconds, &built, &used) == 3;
    if (p) pclose(p);
    if (!ok) {
      state.SkipWithError("build probe failed");
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["rss_MB"] = static_cast<double>(built) / 1024.0;
    state.counters["rss_after_corpus_MB"] = static_cast<double>(used) / 1024.0;
    if (jieba_build_seconds > 0) state.counters["x_jieba"] = jieba_build_seconds / seconds;
  }
}
BENCHMARK(BM_BuildSegmenter)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--build-probe") return build_probe();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
