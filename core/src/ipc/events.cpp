/*
 * Builds the JSON payloads of the ready and fatal_error events, members in insertion order, and
 * hands each with its event name to base::emit_ipc_event.
 */
#include "core/src/ipc/events.h"

#include "base/ipc_event.h"
#include "base/json.h"

namespace orvel::core {

void emit_ready(std::string_view host, std::uint16_t port, bool search_available,
                bool search_writable) {
  base::JsonObject search;
  search.emplace_back("available", search_available);
  search.emplace_back("writable", search_writable);
  base::JsonObject payload;
  // The port is widened to an unsigned 64-bit integer for the JSON value.
  payload.emplace_back("port", static_cast<std::uint64_t>(port));
  payload.emplace_back("host", host);
  payload.emplace_back("search", std::move(search));
  base::emit_ipc_event("ready", base::JsonValue(std::move(payload)));
}

void emit_fatal_error(std::string_view reason) {
  base::JsonObject payload;
  payload.emplace_back("reason", reason);
  base::emit_ipc_event("fatal_error", base::JsonValue(std::move(payload)));
}

}  // namespace orvel::core
