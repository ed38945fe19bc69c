// The answer of a job handed to another thread: an error decided before
// the job was queued, or the job's own answer once it has run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/oneshot.h"
#include "search/src/error.h"

namespace sorvik {

template <typename T>
class FutureResult {
 public:
  using Sender = orvel::base::OneShotSender<EngineResult<T>>;
  using Receiver = orvel::base::OneShotReceiver<EngineResult<T>>;

  static FutureResult failed(EngineError error) { return FutureResult(std::move(error)); }
  // failure_text: the SystemError text answered when the job ends without
  // answering (its thread stopped, the job was dropped).
  FutureResult(Receiver receiver, std::string_view failure_text)
      : receiver_(std::move(receiver)), failure_text_(failure_text) {}

  // Blocks until the job has answered. A FutureResult dropped unwaited
  // leaves the job running; its answer is thrown away.
  EngineResult<T> wait() && {
    if (error_) return std::unexpected(std::move(*error_));
    auto answer = std::move(*receiver_).wait();
    if (!answer) return std::unexpected(EngineError::system_error(failure_text_));
    return std::move(*answer);
  }

 private:
  explicit FutureResult(EngineError error) : error_(std::move(error)) {}
  std::optional<EngineError> error_;
  std::optional<Receiver> receiver_;
  std::string failure_text_;
};

}  // namespace sorvik
