// Event lines on standard error, the channel the front end reads.
//
// Standard error carries nothing but these lines: one compact JSON object
// per line, "event" first, then the payload's members in ascending key
// order. Each line is written whole under one process-wide lock so lines
// from different threads never interleave.
#pragma once

#include <string_view>

#include "base/json.h"

namespace orvel::base {

// Serialises and writes one event. A payload that is neither null nor an
// object is logged ("IPC 事件序列化失败") and nothing is written.
void emit_ipc_event(std::string_view event, const JsonValue& payload);

// Writes text + "\n" to standard error as one write under the stderr lock.
// With wait_for_lock false (the crash path) the lock is tried for a short
// while and the line written regardless, so a crash while another thread
// holds the lock still reports.
void write_stderr_line(std::string_view text, bool wait_for_lock = true);

}  // namespace orvel::base
