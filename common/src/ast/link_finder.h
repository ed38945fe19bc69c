// Finds links in plain text.
//
// A link is a run of ASCII characters: any non-ASCII character (Chinese text
// written right after an address, say) ends it. Two kinds are reported:
//   - URL: either "scheme://rest" or a bare host name with at least one dot
//     and an alphabetic top-level label ("example.com", "www.x.org/a?b"),
//     optionally followed by ":port" and a path, query or fragment;
//   - e-mail: "local@host.tld". Reported so that callers can leave it alone
//     rather than link its host part.
// Trailing sentence punctuation (. , : ; ! ? ' ") is not part of a link,
// nor is a closing bracket that has no opening partner inside the link.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace orvel::common {

enum class LinkKind { kUrl, kEmail };

struct Link {
  std::size_t start = 0;  // byte offsets into the text, end exclusive
  std::size_t end = 0;
  LinkKind kind = LinkKind::kUrl;
  friend bool operator==(const Link&, const Link&) = default;
};

std::vector<Link> find_links(std::string_view text);

}  // namespace orvel::common
