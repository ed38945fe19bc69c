// How many processors this process can keep busy.
//
// The machine's count overstates it twice over in a container: the affinity
// mask (taskset, cpusets) may leave only some processors to run on, and a
// cgroup CPU quota may let all of them run for only a fraction of the time.
// Pools sized from the machine's count then start threads that only queue
// for the same few processors.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace orvel::base {

// The smaller of the affinity mask's processor count and the cgroup quota
// (rounded up to whole processors); at least 1.
std::size_t available_processors();

// The pieces, exposed for tests.

// Processors in the calling thread's affinity mask; the machine's count
// when the mask cannot be read.
std::size_t affinity_processors();

// The processors a cgroup v2 `cpu.max` text allows ("<quota> <period>",
// rounded up), nothing for "max ..." or a text that is not of that form.
std::optional<std::size_t> cpu_max_processors(std::string_view cpu_max);

// The processors that cgroup v1 `cpu.cfs_quota_us` and `cpu.cfs_period_us`
// texts allow, nothing for quota -1 or unreadable texts.
std::optional<std::size_t> cfs_quota_processors(std::string_view quota_us, std::string_view period_us);

// The tightest quota over the process's cgroup and its ancestors.
// `proc_self_cgroup` is the text of /proc/self/cgroup; `root` is where the
// cgroup file systems are mounted (/sys/fs/cgroup). Inside a container the
// listed path can be the host's, which the container does not see: then
// the mount's own top is read instead.
std::optional<std::size_t> cgroup_quota_processors(std::string_view proc_self_cgroup,
                                                   const std::filesystem::path& root);

}  // namespace orvel::base
