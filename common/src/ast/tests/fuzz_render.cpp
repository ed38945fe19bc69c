// Fuzzes the renderer over parsed posts: no input may crash it, and the
// result must hold together: valid UTF-8, "..." exactly when truncated,
// every span non-empty and inside the text, spans in order without overlap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/testing/fuzz_target.h"
#include "base/text.h"
#include "common/src/ast/html.h"
#include "common/src/ast/render.h"

ORVEL_FUZZ_TARGET(fuzz_render) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view html(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<std::vector<std::string>> terms;
  if (flags & 1) terms = std::vector<std::string>{"a", "中"};
  const auto tree = orvel::common::parse_post_html(html, terms, flags & 2);
  std::optional<std::uint64_t> limit;
  if (flags & 4) limit = flags >> 3;
  const auto r = orvel::common::render_ast(tree, limit);
  if (!orvel::base::is_valid_utf8(r.plain)) std::abort();
  std::uint64_t chars = orvel::base::count_chars(r.plain);
  if (r.truncated) {
    if (!r.plain.ends_with("...")) std::abort();
    chars -= 3;
  }
  if (!limit && r.truncated) std::abort();
  std::uint64_t last_end = 0;
  for (const auto& s : r.spans) {
    if (s.start >= s.end || s.end > chars || s.start < last_end) std::abort();
    last_end = s.end;
  }
  return 0;
}
