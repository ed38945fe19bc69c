// Comparing what the user typed with what the forum later shows.
//
// The forum renders a typed dice request "[6]" as a bold result followed by
// its range in a small element, "<b>4</b><small>[0,6]</small>". Both sides
// are reduced to one plain form before they are compared: a typed "[n]"
// becomes "[0,n]", a rendered roll keeps only its range, markup goes, and
// the text and each of its lines lose surrounding ASCII white space.
#pragma once

#include <string>
#include <string_view>

namespace orvel::common {

// The canonical plain form: dice requests and results alike as "[a,b]",
// the post's plain text with line feeds for line breaks, and the whole text
// and every line stripped of space, tab, LF, CR, VT and FF at both ends
// (no-break and ideographic spaces stay).
std::string normalize_for_compare(std::string_view text);

// 1.0 when both texts have the same canonical form, else the Jaro-Winkler
// similarity of the two forms; from 0.0 to 1.0.
double str_similarity(std::string_view a, std::string_view b);

}  // namespace orvel::common
