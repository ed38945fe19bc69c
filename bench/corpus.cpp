/*
 * Loads a word-frequency dictionary into words and running frequency totals, and generates
 * repeatable text from them: single weighted draws, punctuated posts, batches from fixed seeds,
 * HTML-decorated bodies and sorted sets of unique terms. All randomness comes from an Rng, so
 * equal seeds and an equal order of calls give equal output.
 */
#include "bench/corpus.h"

#include <algorithm>
#include <charconv>
#include <fstream>

namespace orvel::bench {

std::expected<Corpus, std::string> Corpus::load(std::string_view dict_path) {
  std::ifstream in{std::string(dict_path)};
  if (!in) return std::unexpected("cannot open " + std::string(dict_path));
  Corpus c;
  std::string line;
  std::uint64_t total = 0;
  while (std::getline(in, line)) {
    const auto sp = line.find(' ');
    // A line with no space, or with an empty word, is skipped; the frequency is the text between
    // the first and the second space.
    if (sp == std::string::npos || sp == 0) continue;
    const auto sp2 = line.find(' ', sp + 1);
    const std::string_view freq_text =
        std::string_view(line).substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
    std::uint64_t freq = 0;
    auto r = std::from_chars(freq_text.data(), freq_text.data() + freq_text.size(), freq);
    // Unparsable or zero frequencies are skipped, so cumulative_ rises strictly: entries "a 3" and
    // "b 5" give totals 3 and 8.
    if (r.ec != std::errc() || freq == 0) continue;
    total += freq;
    c.words_.push_back(line.substr(0, sp));
    c.cumulative_.push_back(total);
  }
  // Failing here keeps every Corpus non-empty, which word needs.
  if (c.words_.empty()) return std::unexpected("no words in " + std::string(dict_path));
  return c;
}

const std::string& Corpus::word(Rng& rng) const {
  const std::uint64_t x = rng.below(cumulative_.back());
  // The first total above x picks the word: with totals 3 and 8, an x of 0 to 2 gives the first
  // word and 3 to 7 the second, in proportion to frequency.
  const auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), x);
  return words_[static_cast<std::size_t>(it - cumulative_.begin())];
}

std::string Corpus::post(Rng& rng, std::size_t min_words, std::size_t max_words) const {
  static constexpr std::string_view kStops[] = {"。", "！", "？", "，", "……"};
  const std::size_t n = min_words + rng.below(max_words - min_words + 1);
  std::string out;
  // Sentences run 4 to 16 words, and the last word always gets a stop.
  std::size_t until_stop = 4 + rng.below(13);
  for (std::size_t i = 0; i < n; ++i) {
    out += word(rng);
    if (--until_stop == 0 || i + 1 == n) {
      out += kStops[rng.below(std::size(kStops))];
      until_stop = 4 + rng.below(13);
    }
  }
  return out;
}

std::vector<std::string> Corpus::posts(std::size_t count, std::uint64_t seed, std::size_t min_words,
                                       std::size_t max_words) const {
  Rng rng(seed);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(post(rng, min_words, max_words));
  return out;
}

std::vector<std::string> Corpus::forum_post_html(std::size_t count) const {
  Rng rng(7);
  const auto bodies = posts(count, 42, 10, 160);
  std::vector<std::string> out;
  out.reserve(count);
  for (const std::string& body : bodies) {
    std::string html;
    if (rng.below(3) == 0) {
      html += "<font color=\"#789922\">&gt;&gt;No." + std::to_string(50000000 + rng.below(9000000)) +
              "</font><br />\n";
    }
    // Break the body into lines at its full stops.
    std::size_t from = 0;
    while (from < body.size()) {
      std::size_t stop = body.find("。", from);
      // The full stop is three bytes in UTF-8, so each line keeps its own stop.
      stop = stop == std::string::npos ? body.size() : stop + 3;
      std::string line = body.substr(from, stop - from);
      // Cases 0 to 3 each fire for about one line in 12.
      switch (rng.below(12)) {
        case 0: line = "[h]" + line + "[/h]"; break;
        case 1: line += " https://example.com/t/" + std::to_string(rng.below(100000)); break;
        case 2: line += "(´・ω・` )"; break;
        case 3: line += "<b>" + std::to_string(rng.below(100)) + "</b><small>[1,100]</small>"; break;
        default: break;
      }
      html += line;
      from = stop;
      if (from < body.size()) html += "<br />\n";
    }
    out.push_back(std::move(html));
  }
  return out;
}

std::vector<std::string> distinct_terms(const Corpus* corpus, std::size_t count, Rng& rng) {
  std::vector<std::string> all;
  if (corpus != nullptr) {
    for (std::size_t i = 0; i < 2 * count && all.size() < count; ++i) all.push_back(corpus->word(rng));
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  // Pairs of words, or decimal numbers when there is no corpus, fill the gap; duplicates are
  // removed only when the count is reached, and the loop repeats if any were dropped.
  while (all.size() < count) {
    std::string pair = corpus != nullptr ? corpus->word(rng) + corpus->word(rng) : std::to_string(rng.next());
    all.push_back(std::move(pair));
    if (all.size() == count) {
      std::sort(all.begin(), all.end());
      all.erase(std::unique(all.begin(), all.end()), all.end());
    }
  }
  return all;
}

}  // namespace orvel::bench
