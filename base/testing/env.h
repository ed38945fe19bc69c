// Environment variables set for one test and put back afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvel::base::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Restores every variable it set, the latest change first.
  ~ScopedEnv();

  // Sets `name` to `value`, or removes it when `value` is null.
  void set(const std::string& name, const char* value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace orvel::base::testing
