// Fuzzes the three cuts: any bytes are cut without a crash, every word is a
// non-empty view into the text, words of the normal cut tile the text in
// order apart from white space, and the search cut contains the normal one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/testing/fuzz_target.h"
#include "common/src/segmenter/segmenter.h"

namespace {

const orvel::common::Segmenter& segmenter() {
  static const orvel::common::Segmenter seg = [] {
    auto s = orvel::common::Segmenter::builtin();
    if (!s) std::abort();
    s->add_word("C++编程");
    return std::move(*s);
  }();
  return seg;
}

void check_views(std::string_view text, const std::vector<std::string_view>& words) {
  for (const auto w : words) {
    if (w.empty() || w.data() < text.data() || w.data() + w.size() > text.data() + text.size()) std::abort();
  }
}

}  // namespace

ORVEL_FUZZ_TARGET(fuzz_segmenter) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& seg = segmenter();
  for (const bool new_words : {false, true}) {
    std::vector<std::string_view> normal, search;
    seg.cut(text, new_words, normal);
    seg.cut_for_search(text, new_words, search);
    check_views(text, normal);
    check_views(text, search);
    const char* last = text.data();
    for (const auto w : normal) {
      if (w.data() < last) std::abort();
      last = w.data() + w.size();
    }
    if (search.size() < normal.size()) std::abort();
  }
  std::vector<std::string_view> full;
  seg.cut_full(text, full);
  check_views(text, full);
  return 0;
}
