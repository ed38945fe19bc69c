// Small fixtures shared by the engine's tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/testing/failing_writes.h"
#include "base/testing/temp_dir.h"
#include "search/src/directory/directory.h"

namespace sorvik::testing {

// A file in memory: bytes appended to a shared vector; counts finalizes.
class VecWriter final : public FinalizableWrite {
 public:
  struct State {
    std::vector<std::uint8_t> bytes;
    int finalized = 0;
  };
  explicit VecWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> b) override {
    state_->bytes.insert(state_->bytes.end(), b.begin(), b.end());
    return b.size();
  }
  IoResult flush() override { return {}; }
  IoResult finalize() override {
    ++state_->finalized;
    return {};
  }

 private:
  std::shared_ptr<State> state_;
};

// A file in memory whose writes fail as `plan` says (at the N-th write, or
// past a number of bytes) with an IoError "injected write failure"; the
// bytes of the writes before it are kept.
class FailingWriter final : public FinalizableWrite {
 public:
  FailingWriter(std::shared_ptr<VecWriter::State> state, orvel::base::testing::FailingWrites plan)
      : state_(std::move(state)), plan_(plan) {}
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> b) override {
    if (!plan_.admit(b.size())) return std::unexpected(IoError(IoErrorKind::Other, "injected write failure"));
    state_->bytes.insert(state_->bytes.end(), b.begin(), b.end());
    return b.size();
  }
  IoResult flush() override { return {}; }
  IoResult finalize() override {
    ++state_->finalized;
    return {};
  }

 private:
  std::shared_ptr<VecWriter::State> state_;
  orvel::base::testing::FailingWrites plan_;
};

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

using orvel::base::testing::read_file;
using orvel::base::testing::TempDir;

}  // namespace sorvik::testing
