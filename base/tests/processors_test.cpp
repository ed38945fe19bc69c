/*
 * Checks how processor counts are derived from cgroup quota texts, from a cgroup hierarchy under a
 * given root, and from the affinity mask. The parsers are fed plain strings;
 * cgroup_quota_processors gets temporary directories laid out like cgroup v2 and v1 mounts.
 */
#include "base/processors.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <filesystem>
#include <string>

#include "base/testing/temp_dir.h"

namespace orvel::base {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A quota over its period is rounded up: 150000/100000 = 1.5 gives 2, and 50000/100000 gives 1.
// "max", a quota of -1, a period of 0 and unparsable text give no limit.
TEST(Processors, QuotaTextsRoundUpToWholeProcessors) {
  EXPECT_EQ(cpu_max_processors("max 100000\n"), std::nullopt);
  EXPECT_EQ(cpu_max_processors("200000 100000\n"), 2u);
  EXPECT_EQ(cpu_max_processors("150000 100000"), 2u);
  EXPECT_EQ(cpu_max_processors("50000 100000"), 1u);
  EXPECT_EQ(cpu_max_processors("garbage"), std::nullopt);
  EXPECT_EQ(cfs_quota_processors("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cfs_quota_processors("300000\n", "100000\n"), 3u);
  EXPECT_EQ(cfs_quota_processors("1\n", "0\n"), std::nullopt);
}

// The tightest quota on the way up counts, and a container that sees only
// its own part of the hierarchy reads the top of its mount.
TEST(Processors, CgroupQuotaIsTheTightestOverTheProcessAndItsAncestors) {
  TempDir root;
  fs::create_directories(root.path() / "outer/inner");
  write_file(root.path() / "outer/cpu.max", "300000 100000\n");
  write_file(root.path() / "outer/inner/cpu.max", "max 100000\n");
  // inner is unlimited ("max"), so outer's 300000/100000 = 3 is the tightest.
  EXPECT_EQ(cgroup_quota_processors("0::/outer/inner\n", root.path()), 3u);
  write_file(root.path() / "cpu.max", "100000 100000\n");
  // A root cpu.max of one processor is now tighter than outer's three.
  EXPECT_EQ(cgroup_quota_processors("0::/outer/inner\n", root.path()), 1u);
  EXPECT_EQ(cgroup_quota_processors("0::/host/path/not/here\n", root.path()), 1u);

  // In the v1 layout, the controller list "cpu,cpuacct" from the cgroup line names the directory,
  // and 250000/100000 = 2.5 rounds up to 3.
  TempDir v1;
  fs::create_directories(v1.path() / "cpu,cpuacct/job");
  write_file(v1.path() / "cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n");
  write_file(v1.path() / "cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_quota_processors("3:memory:/job\n2:cpu,cpuacct:/job\n", v1.path()), 3u);
  // Without a line for the cpu controller, no quota is found.
  EXPECT_EQ(cgroup_quota_processors("3:memory:/job\n", v1.path()), std::nullopt);
}

TEST(Processors, AvailableFollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(affinity_processors(), static_cast<std::size_t>(CPU_COUNT(&all)));
  // A quota can only lower the count, and the result never drops below one.
  EXPECT_LE(available_processors(), affinity_processors());
  EXPECT_GE(available_processors(), 1u);
}

}  // namespace
}  // namespace orvel::base
