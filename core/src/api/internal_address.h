// Which hosts and addresses are internal to the machine or its network:
// loopback, private, link-local and unspecified addresses, and the names
// that mean this machine ("localhost" and names under it). A redirect from
// the forum must not send the client there.
#pragma once

#include <string_view>

namespace orvel::core::api {

// An IPv4 address in any form the system's parser takes (dotted, decimal,
// octal, hexadecimal, shortened: "127.1", "2130706433", "0x7f.0.0.1") or an
// IPv6 address (brackets and a zone allowed; IPv4-mapped forms are judged
// by their IPv4 address) in one of the internal ranges. Not an address:
// false.
bool is_internal_address(std::string_view address);

// A URL's host (as a URL carries it) that is an internal address or names
// this machine.
bool is_internal_host(std::string_view host);

}  // namespace orvel::core::api
