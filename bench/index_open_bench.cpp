// Opening an index of 100 segments (5 documents each) and taking a
// searcher, beside the bare file work it cannot avoid.
//
//   MmapFooters         the baseline: for every segment file in the folder,
//                       open it, map it read-only, copy its footer out of the
//                       map and unmap it (items = files)
//   OpenIndexSearcher   Index::open_in_dir, then a reader (manual reload, so
//                       no watcher thread is started per iteration) and its
//                       searcher: meta.json and .managed.json read and
//                       parsed, every segment file mapped with its footer
//                       checked, composite tables and store footers read;
//                       x_footers = its time over the baseline's
//
// Both run over the same folder, whose files stay in the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/run_support.h"
#include "search/common/coding.h"
#include "search/src/reader/index_reader.h"
#include "search/tests/segment_fixture.h"

namespace {

using orvel::bench::fail;

constexpr int kSegments = 100;

struct Folder {
  sorvik::testing::TempDir dir{"bench-index-open"};
  std::vector<std::string> segment_files;

  Folder() {
    auto index = sorvik::Index::create_in_dir(dir.path().string(), sorvik::testing::body_and_count_schema());
    if (!index) fail(index.error().display());
    std::vector<sorvik::SegmentMeta> metas;
    for (int s = 0; s < kSegments; ++s) {
      std::vector<std::string> docs;
      for (int d = 0; d < 5; ++d) docs.push_back("post " + std::to_string(s) + " line " + std::to_string(d) + " text");
      auto segment = sorvik::testing::write_segment(*index, docs);
      if (!segment) fail(segment.error());
      metas.push_back(segment->meta());
    }
    if (auto r = sorvik::testing::commit(*index, metas); !r) fail(r.error().display());
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(".") && name != "meta.json") segment_files.push_back(entry.path().string());
    }
  }
};

const Folder& folder() {
  static const Folder f;
  return f;
}

double footers_seconds_per_iteration = 0;

void BM_MmapFooters(benchmark::State& state) {
  const auto& files = folder().segment_files;
  std::vector<std::uint8_t> footer;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& path : files) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) fail("open " + path);
      struct stat st {};
      ::fstat(fd, &st);
      const auto len = static_cast<std::size_t>(st.st_size);
      void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
      ::close(fd);
      if (map == MAP_FAILED) fail("mmap " + path);
      const auto* bytes = static_cast<const std::uint8_t*>(map);
      const std::uint32_t footer_len = sorvik::read_u32_le(bytes + len - 8);
      footer.assign(bytes + len - 8 - footer_len, bytes + len - 8);
      benchmark::DoNotOptimize(footer.data());
      ::munmap(map, len);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  footers_seconds_per_iteration = seconds / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
}
BENCHMARK(BM_MmapFooters)->Name("MmapFooters")->Unit(benchmark::kMicrosecond);

void BM_OpenIndexSearcher(benchmark::State& state) {
  const std::string path = folder().dir.path().string();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto index = sorvik::Index::open_in_dir(path);
    if (!index) fail(index.error().display());
    auto builder = index->reader_builder();
    builder.reload_policy = sorvik::ReloadPolicy::Manual;
    auto reader = builder.build();
    if (!reader) fail(reader.error().display());
    auto searcher = reader->searcher();
    if (searcher->segment_readers().size() != kSegments) fail("wrong segment count");
    benchmark::DoNotOptimize(searcher.get());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (footers_seconds_per_iteration > 0) {
    state.counters["x_footers"] = seconds / static_cast<double>(state.iterations()) / footers_seconds_per_iteration;
  }
}
BENCHMARK(BM_OpenIndexSearcher)->Name("OpenIndexSearcher")->Unit(benchmark::kMicrosecond);

}  // namespace
