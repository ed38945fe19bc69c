#include "common/src/segmenter/segmenter.h"

#include "common/src/segmenter/tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvel::common {
namespace {

using ::testing::ElementsAreArray;

using Words = std::vector<std::string>;

enum class Cut { Full, Normal, NormalNewWords, Search, SearchNewWords };

Words run_cut(const Segmenter& seg, Cut how, std::string_view text) {
  std::vector<std::string_view> views;
  switch (how) {
    case Cut::Full: seg.cut_full(text, views); break;
    case Cut::Normal: seg.cut(text, false, views); break;
    case Cut::NormalNewWords: seg.cut(text, true, views); break;
    case Cut::Search: seg.cut_for_search(text, false, views); break;
    case Cut::SearchNewWords: seg.cut_for_search(text, true, views); break;
  }
  Words out;
  for (const std::string_view v : views) {
    // Every word is a view into the text itself.
    EXPECT_TRUE(v.data() >= text.data() && v.data() + v.size() <= text.data() + text.size()) << v;
    out.emplace_back(v);
  }
  return out;
}

Segmenter tiny(const std::vector<std::pair<std::string_view, std::uint64_t>>& words) {
  auto seg = Segmenter::model_only();
  EXPECT_TRUE(seg.has_value()) << seg.error();
  for (const auto& [w, f] : words) EXPECT_TRUE(seg->add_word(w, f));
  return std::move(*seg);
}

Segmenter builtin() {
  auto seg = Segmenter::builtin();
  EXPECT_TRUE(seg.has_value()) << seg.error();
  return std::move(*seg);
}

// Total 330. 研究/生命/起源 (50*40*30) beats 研究生/命/起源 (20*10*30) at
// equal word counts; the whole 中华人民共和国 (100/T) beats 中华/人民/共和国
// (9000/T^3) for any total above 10.
const std::vector<std::pair<std::string_view, std::uint64_t>> kTinyDictionary = {
    {"研究", 50}, {"研究生", 20}, {"生命", 40}, {"命", 10}, {"起源", 30},
    {"中华人民共和国", 100}, {"中华", 20}, {"华人", 10}, {"人民", 30}, {"共和", 5}, {"共和国", 15},
};

struct CutCase {
  Cut how;
  std::string text;
  Words want;
};

TEST(SegmenterTables, embedded_tables_keep_every_structural_promise) {
  const auto tables = segmenter_detail::builtin_tables();
  ASSERT_TRUE(tables.has_value()) << tables.error();
  const auto checked = segmenter_detail::check_tables(**tables);
  EXPECT_TRUE(checked.has_value()) << checked.error();
  EXPECT_GT((*tables)->word_count, 300000u);
  const auto empty = segmenter_detail::model_only_tables();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(segmenter_detail::check_tables(**empty).has_value());
}

TEST(SegmenterTables, frequencies_come_back_exactly) {
  const Segmenter seg = builtin();
  // Entries as the dictionary file lists them.
  EXPECT_EQ(seg.frequency("的"), 318825u);
  EXPECT_EQ(seg.frequency("AT&T"), 3u);
  EXPECT_EQ(seg.frequency("中华人民共和国"), 9989u);
  EXPECT_EQ(seg.frequency("中华人"), 0u);  // a prefix only
  EXPECT_EQ(seg.frequency("不是词语吧"), 0u);
  EXPECT_EQ(seg.total_frequency(), 60101967u);
}

TEST(Segmenter, cuts_follow_hand_computed_routes_on_a_tiny_dictionary) {
  const Segmenter seg = tiny(kTinyDictionary);
  EXPECT_EQ(seg.total_frequency(), 330u);
  const CutCase cases[] = {
      {Cut::Normal, "研究生命起源", {"研究", "生命", "起源"}},
      // The search cut adds nothing to words of two characters.
      {Cut::Search, "研究生命起源", {"研究", "生命", "起源"}},
      // Every word of two or more characters at every start; 究, 命 and 源
      // lie inside words already given.
      {Cut::Full, "研究生命起源", {"研究", "研究生", "生命", "起源"}},
      {Cut::Normal, "中华人民共和国", {"中华人民共和国"}},
      // Two-character words inside first (民共 and 和国 are none), then the
      // three-character ones, then the word.
      {Cut::Search, "中华人民共和国", {"中华", "华人", "人民", "共和", "共和国", "中华人民共和国"}},
      {Cut::Full, "中华人民共和国", {"中华", "中华人民共和国", "华人", "人民", "共和", "共和国"}},
      // Characters the dictionary lacks stand alone, in every cut.
      {Cut::Normal, "我研究", {"我", "研究"}},
      {Cut::Full, "我研究", {"我", "研究"}},
      {Cut::Normal, "", {}},
      {Cut::Full, " \t\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(run_cut(seg, c.how, c.text), ElementsAreArray(c.want)) << c.text;
  }
}

TEST(Segmenter, exact_ties_keep_the_longer_word) {
  // 大学/生 and 大/学生 both score 10*10/T^2, computed the same way.
  const Segmenter seg = tiny({{"大", 10}, {"大学", 10}, {"学生", 10}, {"生", 10}});
  EXPECT_THAT(run_cut(seg, Cut::Normal, "大学生"), ElementsAreArray(Words{"大学", "生"}));
}

TEST(Segmenter, splits_text_outside_han_as_users_expect) {
  Segmenter seg = tiny({{"世界", 10}});
  const CutCase cases[] = {
      {Cut::Normal, "Hello, 世界! v1.2 50% a-b C++ ＡＢＣ café",
       {"Hello", ",", "世界", "!", "v1.2", "50%", "a", "-", "b", "C", "+", "+", "ＡＢＣ", "café"}},
      {Cut::Full, "Hello世界abc", {"Hello", "世界", "abc"}},
      // Control characters and zero-width marks separate, like white space.
      {Cut::Normal, "a\x01" "b\u200bc\u3000d", {"a", "b", "c", "d"}},
      // Kana, punctuation and emoji are words of one character.
      {Cut::Normal, "かな。😀", {"か", "な", "。", "😀"}},
      // A byte that is not UTF-8 is a word of its own; nothing is lost.
      {Cut::Normal, "\xff世界\xe4\xb8", {"\xff", "世界", "\xe4", "\xb8"}},
      {Cut::Normal, std::string(41, 'x'), {std::string(41, 'x')}},
      // Runs past the block limit are cut into blocks of the limit first.
      {Cut::Normal, std::string(2 * Segmenter::kMaxBlockChars + 3, 'x'),
       {std::string(Segmenter::kMaxBlockChars, 'x'), std::string(Segmenter::kMaxBlockChars, 'x'), "xxx"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(run_cut(seg, c.how, c.text), ElementsAreArray(c.want)) << c.text;
  }
  ASSERT_TRUE(seg.add_word("C++", 5));
  EXPECT_THAT(run_cut(seg, Cut::Normal, "学C++吧"), ElementsAreArray(Words{"学", "C++", "吧"}));
}

TEST(Segmenter, user_words_without_frequency_are_kept_whole) {
  Segmenter seg = tiny({{"研究", 50}, {"生命", 40}});
  ASSERT_TRUE(seg.add_word("研究生命"));
  // 50/90 * 40/90 of the old total 90 is 22.2; one more than its floor.
  EXPECT_EQ(seg.frequency("研究生命"), 23u);
  EXPECT_EQ(seg.total_frequency(), 113u);
  EXPECT_THAT(run_cut(seg, Cut::Normal, "研究生命"), ElementsAreArray(Words{"研究生命"}));
  // A frequency of 0 takes the word out again.
  ASSERT_TRUE(seg.add_word("研究生命", 0));
  EXPECT_THAT(run_cut(seg, Cut::Normal, "研究生命"), ElementsAreArray(Words{"研究", "生命"}));
}

TEST(Segmenter, user_words_are_trimmed_and_blank_ones_ignored) {
  Segmenter seg = builtin();
  const std::uint64_t total = seg.total_frequency();
  for (const std::string_view blank : {"", "   ", "\t\u3000\n", "\xff\xfe"}) {
    EXPECT_FALSE(seg.add_word(blank)) << blank;
  }
  EXPECT_EQ(seg.total_frequency(), total);

  const std::string_view words[] = {"  真香警告  ", "\u3000肥宅快乐水\t", "X岛匿名版"};
  for (const std::string_view w : words) EXPECT_TRUE(seg.add_word(w)) << w;
  EXPECT_GT(seg.frequency("真香警告"), 0u);
  EXPECT_EQ(seg.frequency("  真香警告  "), 0u);

  const std::string text = "今天又是真香警告，来一瓶肥宅快乐水逛X岛匿名版";
  for (const Cut how : {Cut::Normal, Cut::NormalNewWords, Cut::Search, Cut::SearchNewWords}) {
    const Words got = run_cut(seg, how, text);
    for (const std::string_view w : {"真香警告", "肥宅快乐水", "X岛匿名版"}) {
      EXPECT_THAT(got, ::testing::Contains(std::string(w))) << static_cast<int>(how);
    }
  }
}

TEST(Segmenter, the_new_word_step_joins_words_the_dictionary_lacks) {
  const Segmenter seg = builtin();
  const CutCase cases[] = {
      {Cut::Normal, "他来到了网易杭研大厦", {"他", "来到", "了", "网易", "杭", "研", "大厦"}},
      {Cut::NormalNewWords, "他来到了网易杭研大厦", {"他", "来到", "了", "网易", "杭研", "大厦"}},
      {Cut::Search, "小明硕士毕业于中国科学院计算所",
       {"小", "明", "硕士", "毕业", "于", "中国", "科学", "学院", "科学院", "中国科学院", "计算", "计算所"}},
      {Cut::NormalNewWords, "小明硕士毕业于中国科学院计算所",
       {"小明", "硕士", "毕业", "于", "中国科学院", "计算所"}},
      // U+9FFF is unknown to the model: it stands alone, and the characters
      // beside it are tagged as if it were not there.
      {Cut::NormalNewWords, "网易\u9fff杭研大厦", {"网易", "\u9fff", "杭研", "大厦"}},
      // Outside Han the new-word step changes nothing.
      {Cut::NormalNewWords, "v1.2和50%", {"v1.2", "和", "50%"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(run_cut(seg, c.how, c.text), ElementsAreArray(c.want)) << c.text;
  }
}

TEST(Segmenter, model_only_segmenter_cuts_with_the_new_word_step_alone) {
  const Segmenter seg = tiny({});
  EXPECT_EQ(seg.total_frequency(), 0u);
  EXPECT_THAT(run_cut(seg, Cut::Normal, "你好"), ElementsAreArray(Words{"你", "好"}));
  const Words got = run_cut(seg, Cut::NormalNewWords, "你好世界");
  std::string joined;
  for (const auto& w : got) joined += w;
  EXPECT_EQ(joined, "你好世界");
  EXPECT_LT(got.size(), 4u);
}

}  // namespace
}  // namespace orvel::common
