#include "common/src/ast/link_finder.h"

#include <algorithm>

namespace orvel::common {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// Characters that may appear inside a link candidate: printable ASCII except
// white space and the characters that delimit addresses in running text.
bool is_link_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return c != '<' && c != '>' && c != '"' && c != '`' && c != '\\' && c != '^' && c != '{' &&
         c != '}' && c != '|';
}

bool is_scheme_char(char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; }

// Drops trailing punctuation and unbalanced closing brackets from [start, end).
std::size_t trim_link_end(std::string_view s, std::size_t start, std::size_t end) {
  while (end > start) {
    const char c = s[end - 1];
    if (c == '.' || c == ',' || c == ':' || c == ';' || c == '!' || c == '?' || c == '\'' ||
        c == '"' || c == '*') {
      --end;
      continue;
    }
    char open = 0;
    if (c == ')') open = '(';
    if (c == ']') open = '[';
    if (open) {
      const auto body = s.substr(start, end - start);
      if (std::count(body.begin(), body.end(), open) < std::count(body.begin(), body.end(), c)) {
        --end;
        continue;
      }
    }
    break;
  }
  return end;
}

// Length of a host name at the start of s: dot-separated labels of letters,
// digits and inner hyphens, at least two labels, the last alphabetic and at
// least two letters long. 0 when there is none.
std::size_t host_length(std::string_view s) {
  std::size_t i = 0, end = 0, labels = 0, last_label = 0;
  while (true) {
    const std::size_t label = i;
    while (i < s.size() && (is_alnum(s[i]) || s[i] == '-')) ++i;
    if (i == label || s[label] == '-' || s[i - 1] == '-') break;
    ++labels;
    end = i;
    last_label = label;
    if (i < s.size() && s[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  if (labels < 2 || end - last_label < 2) return 0;
  for (std::size_t k = last_label; k < end; ++k) {
    if (!is_alpha(s[k])) return 0;
  }
  return end;
}

// A bare address "host[:port][/path|?query|#frag]" filling [start, end).
bool is_bare_url(std::string_view s) {
  const std::size_t host = host_length(s);
  if (host == 0) return false;
  std::size_t i = host;
  if (i < s.size() && s[i] == ':') {
    const std::size_t digits = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == digits) return false;
  }
  return i == s.size() || s[i] == '/' || s[i] == '?' || s[i] == '#';
}

bool is_email(std::string_view s) {
  const std::size_t at = s.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  for (std::size_t k = 0; k < at; ++k) {
    const char c = s[k];
    if (!(is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-')) return false;
  }
  return host_length(s.substr(at + 1)) == s.size() - at - 1;
}

// Examines one run of link characters [start, end) and appends what it holds.
void scan_run(std::string_view s, std::size_t start, std::size_t end, std::vector<Link>& out) {
  const std::string_view run = s.substr(start, end - start);
  const std::size_t sep = run.find("://");
  if (sep != std::string_view::npos && sep > 0) {
    std::size_t scheme = sep;
    while (scheme > 0 && is_scheme_char(run[scheme - 1])) --scheme;
    while (scheme < sep && !is_alpha(run[scheme])) ++scheme;
    if (scheme < sep) {
      const std::size_t link_end = trim_link_end(s, start + scheme, end);
      if (link_end > start + sep + 3) {
        out.push_back({start + scheme, link_end, LinkKind::kUrl});
        return;
      }
    }
  }
  // Leading punctuation is not part of a bare address.
  std::size_t b = start;
  while (b < end && !is_alnum(s[b])) ++b;
  const std::size_t e = trim_link_end(s, b, end);
  if (b >= e) return;
  const std::string_view cand = s.substr(b, e - b);
  if (cand.find('@') != std::string_view::npos) {
    if (is_email(cand)) out.push_back({b, e, LinkKind::kEmail});
    return;
  }
  if (is_bare_url(cand)) out.push_back({b, e, LinkKind::kUrl});
}

}  // namespace

std::vector<Link> find_links(std::string_view text) {
  std::vector<Link> links;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_link_char(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_link_char(text[i])) ++i;
    // Runs without a dot hold neither a host name nor a scheme'd address
    // worth linking; skip them cheaply (most runs are words and numbers).
    if (text.substr(start, i - start).find('.') == std::string_view::npos &&
        text.substr(start, i - start).find("://") == std::string_view::npos) {
      continue;
    }
    scan_run(text, start, i, links);
  }
  return links;
}

}  // namespace orvel::common
