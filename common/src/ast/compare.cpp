#include "common/src/ast/compare.h"

#include <re2/re2.h>

#include "base/text.h"
#include "common/src/ast/plain_text.h"
#include "common/src/util/similarity.h"

namespace orvel::common {
namespace {

// \d is any decimal digit here, spelled out because the engine's is ASCII-only.
const RE2& single_dice_re() {  // a typed request: [6], [-3]
  static const RE2 re("\\[(-?\\p{Nd}+)\\]");
  return re;
}

const RE2& dice_range_re() {  // a rendered roll: <b>4</b><small>[0,6]</small>
  static const RE2 re("(?i)<b>([^<]*)</b>(<small>[^<]*</small>)");
  return re;
}

constexpr std::string_view kTrimmed = " \t\n\r\v\f";

// An all-space input returns an empty view here, because find_last_not_of would have no character
// to measure from.
std::string_view trim_ascii(std::string_view s) {
  const std::size_t b = s.find_first_not_of(kTrimmed);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kTrimmed) - b + 1);
}

// Invalid UTF-8 is repaired into a copy first, so decode_utf8 only ever walks well-formed bytes.
// Valid input is read directly and the empty copy is ignored.
std::u32string code_points(std::string_view text) {
  const std::string fixed = base::is_valid_utf8(text) ? std::string() : base::to_valid_utf8_lossy(text);
  const std::string_view s = fixed.empty() ? text : fixed;
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(base::decode_utf8(s, i));
  return out;
}

}  // namespace

std::string normalize_for_compare(std::string_view text) {
  std::string s(text);
  // The order matters. "[6]" becomes "[0,6]" first; then "<b>4</b><small>[0,6]</small>" is reduced
  // to "<small>[0,6]</small>". Once the markup goes, both sides read "[0,6]".
  RE2::GlobalReplace(&s, single_dice_re(), "[0,\\1]");
  RE2::GlobalReplace(&s, dice_range_re(), "\\2");
  const std::string plain = extract_plain_text(s);

  const std::string_view whole = trim_ascii(plain);
  std::string out;
  out.reserve(whole.size());
  std::size_t from = 0;
  // Each line between line feeds is trimmed and the lines are rejoined with one LF. For example, "
  // a \n  b" gives "a\nb".
  while (true) {
    const std::size_t lf = whole.find('\n', from);
    out += trim_ascii(whole.substr(from, lf == std::string_view::npos ? whole.npos : lf - from));
    if (lf == std::string_view::npos) break;
    out += '\n';
    from = lf + 1;
  }
  return out;
}

double str_similarity(std::string_view a, std::string_view b) {
  const std::string na = normalize_for_compare(a);
  const std::string nb = normalize_for_compare(b);
  if (na == nb) return 1.0;
  return jaro_winkler(code_points(na), code_points(nb));
}

}  // namespace orvel::common
