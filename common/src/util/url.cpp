/*
 * Parses an absolute URL far enough to yield scheme, host and non-default port. parse_url strips
 * the input and reads the scheme. It then decides whether an authority follows, drops any
 * userinfo, and splits host from port outside brackets. parse_host picks the path for the host
 * text. Bracketed text goes to IPv6; non-special hosts stay opaque. Special hosts are
 * percent-decoded, converted to ASCII through IDNA and checked for forbidden characters. When the
 * last label is numeric they are parsed as IPv4.
 */
#include "common/src/util/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/ip_addr.h"
#include "base/text.h"

namespace orvel::common {
namespace {

// These texts are returned as they are and compared verbatim by url_test.cpp; rewording one breaks
// those tests.
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidIdn = "invalid international domain name";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainChar = "invalid domain character";
constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A port equal to this value is dropped from the result. Schemes without one keep every given
// port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes demand a host, treat '\\' as '/' and send hosts through IDNA.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Forbidden host code points; '%' is allowed in opaque hosts only.
bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool is_forbidden_domain_char(unsigned char c) {
  // Adds controls, DEL and '%' to the host set. A '%' left after percent-decoding therefore
  // rejects a special host: "a%25b" decodes to "a%b".
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 -------------------------------------------------------------

// Parses one dotted part: decimal, 0x hexadecimal or 0-prefixed octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part is not a number, so "1..2" fails here.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" prefix reads as zero.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && base::hex_digit_value(c) >= 0) d = base::hex_digit_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap is above 2^32, so the result still fails every range check, and v * 16 cannot wrap a
    // 64-bit value.
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate: anything this large fails anyway
  }
  return v;
}

// Always yields at least one part: "" gives [""] and "a." gives ["a", ""], so callers may use
// back() freely.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) { parts.push_back(s.substr(start)); break; }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Decides whether a special host must be IPv4. "1.2.3.4." drops the single trailing empty part and
// tests "4". "example.com" tests "com", which fails both tests. "." leaves one empty part and is
// not numeric.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is allowed; a second leaves an empty part that fails to parse.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // Earlier parts take bytes from the top: part 0 is shifted by 24, part 1 by 16.
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  // Always serialised as four decimal bytes, so every accepted form compares equal to its dotted
  // form.
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// ---- domains ------------------------------------------------------------

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a '%' with two hex digits is decoded: "%41.com" becomes "A.com". A malformed '%' stays
    // and is rejected later as a domain character.
    if (s[i] == '%' && i + 2 < s.size() && base::hex_digit_value(s[i + 1]) >= 0 && base::hex_digit_value(s[i + 2]) >= 0) {
      out += static_cast<char>(base::hex_digit_value(s[i + 1]) * 16 + base::hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// IDNA processing as the URL Standard sets it: non-transitional, bidi and
// joiner checks on, hyphen and DNS length checks off.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool needs_idna = false;
  for (unsigned char c : domain) needs_idna = needs_idna || c >= 0x80;
  // Pure ASCII skips ICU unless some label starts with "xn--" in any case. Such labels must be
  // validated, which is why "xn--a.com" is refused.
  if (!needs_idna) {
    for (std::size_t i = 0; i + 3 < domain.size() && !needs_idna; ++i) {
      if ((i == 0 || domain[i - 1] == '.') && ascii_lower(domain[i]) == 'x' &&
          ascii_lower(domain[i + 1]) == 'n' && domain[i + 2] == '-' && domain[i + 3] == '-') {
        needs_idna = true;
      }
    }
  }
  if (!needs_idna) {
    std::string out(domain);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // Built once for the process and reused. If creation fails, idna stays null and every later
  // non-ASCII host is refused.
  static UIDNA* const idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (idna == nullptr) return std::nullopt;
  status = U_ZERO_ERROR;
  // The first guess is four bytes per input byte plus slack. On overflow ICU reports the length it
  // needs, and one retry with that size follows.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                       out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(len), '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                 out.data(), static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  constexpr uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // Hyphen, empty-label and length problems are tolerated; any other IDNA error refuses the host.
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(len));
  // An empty ASCII form is refused and surfaces as the IDN error.
  if (out.empty()) return std::nullopt;
  return out;
}

// Returns the host as it is serialised: bracketed IPv6 is reformatted, opaque hosts keep their
// case, and special hosts are lower-cased ASCII or dotted IPv4.
std::expected<std::string, std::string_view> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // Text that opens with '[' but does not close with ']', as in "[::1" or a lone "[", is an IPv6
    // error.
    if (input.back() != ']' || input.size() < 2) return std::unexpected(kInvalidIpv6);
    auto a = base::parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::unexpected(kInvalidIpv6);
    return "[" + base::format_ipv6(*a) + "]";
  }
  if (!special) {
    for (unsigned char c : input) {
      if (is_forbidden_host_char(c)) return std::unexpected(kInvalidDomainChar);
    }
    // Opaque hosts are neither decoded nor lower-cased: "Host.Example" stays as written.
    return std::string(input);
  }
  const std::string decoded = percent_decode(input);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::unexpected(kInvalidIdn);
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_char(c)) return std::unexpected(kInvalidDomainChar);
  }
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(kInvalidIpv4);
    return *v4;
  }
  return *ascii;
}

}  // namespace

std::expected<ParsedUrl, std::string_view> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, tabs and line breaks
  // anywhere are dropped.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string in;
  in.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  }

  if (in.empty() || !is_alpha(in[0])) return std::unexpected(kRelativeWithoutBase);
  std::size_t colon = 0;
  for (; colon < in.size(); ++colon) {
    const char c = in[colon];
    if (c == ':') break;
    // Any character outside the scheme set before the first colon means there is no scheme at all.
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
      return std::unexpected(kRelativeWithoutBase);
    }
  }
  if (colon == in.size()) return std::unexpected(kRelativeWithoutBase);

  ParsedUrl url;
  url.scheme = in.substr(0, colon);
  for (char& c : url.scheme) c = ascii_lower(c);
  url.special = is_special(url.scheme);
  std::string_view rest = std::string_view(in).substr(colon + 1);

  // Backslashes count as slashes only for special schemes: "http:\\\\h\\p" gives host h.
  auto is_slash = [&](char c) { return c == '/' || (url.special && c == '\\'); };
  std::string_view authority;
  bool has_authority = false;
  // A file URL needs exactly two slashes for a host. "localhost" becomes the empty host, and no
  // port is read.
  if (url.scheme == "file") {
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
      auto host = parse_host(rest.substr(0, end), true);
      if (!host) return std::unexpected(host.error());
      url.host = (*host == "localhost") ? std::string() : *host;
    }
    return url;
  }
  if (url.special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (!has_authority) return url;  // a path or an opaque path: no host

  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  authority = rest.substr(0, end);
  // The last '@' ends the userinfo, so "user:pa:ss@h:1" leaves "h:1". Nothing may follow the '@'
  // empty.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::unexpected(kEmptyHost);
  }

  // host[:port], with ':' inside brackets belonging to the host.
  std::size_t split = std::string_view::npos;
  bool in_brackets = false;
  // Colons inside brackets belong to an IPv6 host; the first colon outside them starts the port.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) { split = i; break; }
  }
  const std::string_view host_text = authority.substr(0, split);
  if (split != std::string_view::npos && host_text.empty()) return std::unexpected(kEmptyHost);
  if (url.special && host_text.empty()) return std::unexpected(kEmptyHost);
  auto host = parse_host(host_text, url.special);
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);

  if (split != std::string_view::npos) {
    const std::string_view port_text = authority.substr(split + 1);
    std::uint32_t port = 0;
    // Only digits are allowed: "12a" and "-1" fail. The range is checked after each digit, so
    // "99999" fails at its fifth digit before any overflow.
    for (char c : port_text) {
      if (!is_digit(c)) return std::unexpected(kInvalidPort);
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::unexpected(kInvalidPort);
    }
    // Leading zeros are accepted ("0444" gives 444). An empty port text such as "h:" sets no port,
    // and neither does the scheme's default.
    if (!port_text.empty() && default_port(url.scheme) != port) {
      url.port = static_cast<std::uint16_t>(port);
    }
  }
  return url;
}

}  // namespace orvel::common
