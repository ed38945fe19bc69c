/*
 * Counts the processors this process can really use: the affinity mask's count, lowered to the
 * tightest cgroup CPU quota found. available_processors reads /proc/self/cgroup and hands it to
 * cgroup_quota_processors, which, for the v2 line or a v1 line listing the cpu controller, reads
 * the quota files in the process's cgroup directory and in each ancestor up to the mount. Each
 * quota is divided by its period and rounded up, and keep_smaller keeps the least. A file that is
 * missing or does not parse adds no limit.
 */
#include "base/processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvel::base {
namespace {

namespace fs = std::filesystem;

// Trims trailing newlines and spaces and leading spaces, so a file's final newline does not defeat
// parsing; "max" and "-1" come back as nothing and -1 respectively.
std::optional<std::int64_t> parse_int(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole trimmed text must be the number: "12abc" stops early at 'a' and is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A quota or period of zero or below means no limit; this is how v1's quota -1 drops out.
std::optional<std::size_t> quota_over_period(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds up: quota 150000 over period 100000 gives 1 + 1 = 2 processors, and 50000 over 100000
  // gives 0 + 1 = 1.
  const std::int64_t whole = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<std::size_t>(std::max<std::int64_t>(whole, 1));
}

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// An empty candidate never replaces anything; the first real candidate is always taken.
void keep_smaller(std::optional<std::size_t>& best, std::optional<std::size_t> candidate) {
  if (candidate && (!best || *candidate < *best)) best = candidate;
}

// The quota of `dir` and of every directory above it up to `top`.
std::optional<std::size_t> tightest_up_to(fs::path dir, const fs::path& top, bool v2) {
  std::optional<std::size_t> best;
  for (;;) {
    if (v2) {
      if (auto text = read_small_file(dir / "cpu.max")) keep_smaller(best, cpu_max_processors(*text));
    } else {
      auto quota = read_small_file(dir / "cpu.cfs_quota_us");
      auto period = read_small_file(dir / "cpu.cfs_period_us");
      if (quota && period) keep_smaller(best, cfs_quota_processors(*quota, *period));
    }
    // Stops at `top`, or at a path with no components left. For dir /sys/fs/cgroup/a/b and top
    // /sys/fs/cgroup it reads b, then a, then top itself.
    if (dir == top || !dir.has_relative_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
    // Once the parent is shorter than `top`, the walk has passed the mount; nothing above it is
    // read.
    if (dir.native().size() < top.native().size()) break;
  }
  return best;
}

// `cgroup_path` relative to the mount at `top`: the listed path when it
// exists there, else the mount's own top (a container sees only its part).
fs::path cgroup_dir(const fs::path& top, std::string_view cgroup_path) {
  // Leading slashes are stripped because appending an absolute path with operator/ would replace
  // `top` outright; "/" thus becomes `top` itself.
  std::string relative(cgroup_path);
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  fs::path dir = relative.empty() ? top : top / relative;
  std::error_code ec;
  // The error_code overload does not throw; a missing or unreadable directory falls back to the
  // mount's top.
  return fs::is_directory(dir, ec) ? dir : top;
}

}  // namespace

std::size_t affinity_processors() {
  // The mask is sized for 1024 processors and grown while the kernel says
  // it is too small.
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    // pid 0 asks for the calling thread's mask.
    const int rc = sched_getaffinity(0, size, set);
    // errno is saved before CPU_FREE, which may change it.
    const int err = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    // An empty mask still counts as one processor.
    if (rc == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
    // Only EINVAL (mask too small) retries, with 1024, 4096, 16384, then 65536 processors; any
    // other error falls back to the machine's count.
    if (err != EINVAL) break;
  }
  // hardware_concurrency returns 0 when the count is unknown.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::optional<std::size_t> cpu_max_processors(std::string_view cpu_max) {
  const std::size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = parse_int(cpu_max.substr(0, space));
  const auto period = parse_int(cpu_max.substr(space + 1));
  // "max 100000": parse_int("max") fails. "200000 100000" gives 2.
  if (!quota || !period) return std::nullopt;  // "max": no quota
  return quota_over_period(*quota, *period);
}

std::optional<std::size_t> cfs_quota_processors(std::string_view quota_us, std::string_view period_us) {
  const auto quota = parse_int(quota_us);
  const auto period = parse_int(period_us);
  if (!quota || !period) return std::nullopt;
  return quota_over_period(*quota, *period);
}

std::optional<std::size_t> cgroup_quota_processors(std::string_view proc_self_cgroup, const fs::path& root) {
  std::optional<std::size_t> best;
  std::size_t start = 0;
  while (start < proc_self_cgroup.size()) {
    std::size_t end = proc_self_cgroup.find('\n', start);
    if (end == std::string_view::npos) end = proc_self_cgroup.size();
    const std::string_view line = proc_self_cgroup.substr(start, end - start);
    start = end + 1;
    // hierarchy-id:controllers:path; v2 is "0::path".
    const std::size_t c1 = line.find(':');
    // Lines without two colons, such as an empty last line, are skipped.
    const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string_view path = line.substr(c2 + 1);
    if (line.substr(0, c1) == "0" && controllers.empty()) {
      keep_smaller(best, tightest_up_to(cgroup_dir(root, path), root, true));
      continue;
    }
    bool has_cpu = false;
    // `at <= size` lets an empty list or a trailing name be examined; for "cpu,cpuacct" the first
    // name already matches.
    for (std::size_t at = 0; at <= controllers.size();) {
      std::size_t comma = controllers.find(',', at);
      if (comma == std::string_view::npos) comma = controllers.size();
      has_cpu = has_cpu || controllers.substr(at, comma - at) == "cpu";
      at = comma + 1;
    }
    if (!has_cpu) continue;
    // The v1 controller is mounted under its controller list ("cpu,cpuacct")
    // and often also under "cpu".
    for (const std::string& name : {std::string(controllers), std::string("cpu")}) {
      const fs::path top = root / name;
      std::error_code ec;
      if (!fs::is_directory(top, ec)) continue;
      keep_smaller(best, tightest_up_to(cgroup_dir(top, path), top, false));
      // Only the first mount that exists is read.
      break;
    }
  }
  return best;
}

std::size_t available_processors() {
  std::size_t n = affinity_processors();
  if (auto cgroup = read_small_file("/proc/self/cgroup")) {
    // Without /proc/self/cgroup, or without any quota, the affinity count stands.
    if (auto quota = cgroup_quota_processors(*cgroup, "/sys/fs/cgroup")) n = std::min(n, *quota);
  }
  return std::max<std::size_t>(n, 1);
}

}  // namespace orvel::base
