// The two event lines the service writes on standard error.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvel::core {

// {"event":"ready","host":...,"port":...,"search":{"available":...,"writable":...}}
void emit_ready(std::string_view host, std::uint16_t port, bool search_available,
                bool search_writable);

// {"event":"fatal_error","reason":...}
void emit_fatal_error(std::string_view reason);

}  // namespace orvel::core
