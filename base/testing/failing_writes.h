// Decides which write of a fake file fails, so that a test can put a
// failure at any point of a writer's output: at the N-th write, or at the
// first write that goes past a number of bytes.
#pragma once

#include <cstddef>
#include <limits>

namespace orvel::base::testing {

class FailingWrites {
 public:
  // The `n`-th write (1-based) fails, and every one after it.
  static FailingWrites at_write(std::size_t n) { return FailingWrites(n, kNever); }
  // The first write that would take the total past `bytes` fails, and
  // every one after it.
  static FailingWrites after_bytes(std::size_t bytes) { return FailingWrites(kNever, bytes); }

  // Whether a write of `size` bytes goes through; counts it when it does.
  bool admit(std::size_t size) {
    ++writes_;
    if (failed_ || writes_ >= fail_at_write_ || size > bytes_left_) {
      failed_ = true;
      return false;
    }
    bytes_left_ -= size;
    return true;
  }
  std::size_t writes() const { return writes_; }

 private:
  static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
  FailingWrites(std::size_t at_write, std::size_t bytes) : fail_at_write_(at_write), bytes_left_(bytes) {}

  std::size_t fail_at_write_;
  std::size_t bytes_left_;
  std::size_t writes_ = 0;
  bool failed_ = false;
};

}  // namespace orvel::base::testing
