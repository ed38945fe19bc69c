/*
 * Checks LogMergePolicy's merge candidates on tracked segment metas built by PolicyFixture. Each
 * segment's id carries its 1-based input position in its last byte, so a candidate can be compared
 * as the list of those numbers, in the order the policy gives them.
 */
#include "search/src/indexer/merge_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace sorvik {
namespace {

struct Seg {
  std::uint32_t max_doc;
  std::uint32_t deleted = 0;
};

// Tracked metas of the sizes given; ids are numbered from 1 in that order.
class PolicyFixture {
 public:
  std::vector<SegmentMeta> metas(const std::vector<Seg>& segs) {
    std::vector<SegmentMeta> out;
    for (const auto& s : segs) {
      SegmentId::Bytes bytes{};
      bytes[15] = static_cast<std::uint8_t>(++next_);
      std::optional<DeleteMeta> deletes;
      // A segment with no deletions carries no DeleteMeta at all.
      if (s.deleted != 0) deletes = DeleteMeta{s.deleted, 1};
      out.push_back(inventory_.track(InnerSegmentMeta{SegmentId(bytes), s.max_doc, deletes}));
    }
    return out;
  }
  static std::vector<std::vector<int>> levels(const std::vector<MergeCandidate>& candidates) {
    std::vector<std::vector<int>> out;
    for (const auto& c : candidates) {
      out.emplace_back();
      // Keeps the candidate's own order, so expectations also check how the policy sorts segments,
      // largest first.
      for (const auto& id : c.segment_ids) out.back().push_back(id.bytes()[15]);
    }
    return out;
  }

 private:
  SegmentMetaInventory inventory_;
  int next_ = 0;
};

TEST(LogMergePolicy, debug_text_lists_the_defaults_in_order) {
  EXPECT_EQ(LogMergePolicy().debug(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, min_layer_size: 10000, "
            "level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }");
}

TEST(LogMergePolicy, proposes_levels_by_size) {
  struct Case {
    const char* name;
    std::vector<Seg> segments;
    std::vector<std::vector<int>> expected;  // ids (1-based, input order) per candidate
  };
  // The 10k to 16k case all fits one level because 16,000 / 2^0.75 is about 9,514. The case of
  // eight segments is exactly the default minimum of 8; the case of seven is one short.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"all too large", {{10'000'001}, {20'000'000}}, {}},
      {"three levels, none full",
       {{2'000'000}, {1'500'000}, {100'000}, {90'000}, {80'000}, {5'000}, {3'000}},
       {}},
      {"eight small segments", {{10}, {20}, {30}, {40}, {50}, {60}, {70}, {80}}, {{8, 7, 6, 5, 4, 3, 2, 1}}},
      {"seven small segments", {{10}, {20}, {30}, {40}, {50}, {60}, {70}}, {}},
      {"nine of 10k to 16k are one level",
       {{10'000}, {11'000}, {12'000}, {13'000}, {14'000}, {15'000}, {16'000}, {10'500}, {11'500}},
       {{7, 6, 5, 4, 3, 9, 2, 8, 1}}},
      // 20,000 admits sizes down to 11,892.07 only: 11,892 starts a second level.
      {"a larger head splits the level",
       {{20'000}, {16'000}, {15'000}, {14'000}, {13'000}, {12'000}, {11'893}, {11'892}, {10'000}},
       {{1, 2, 3, 4, 5, 6, 7}}},
      {"equal sizes keep input order", {{5}, {5}, {5}, {5}, {5}, {5}, {5}, {5}}, {{1, 2, 3, 4, 5, 6, 7, 8}}},
  };
  for (const auto& c : cases) {
    PolicyFixture f;
    LogMergePolicy policy;
    // Only this case needs 7: the first level then has seven segments, from 20,000 down to 11,893,
    // while the two left over stay below the minimum.
    if (std::string(c.name) == "a larger head splits the level") policy.min_num_segments = 7;
    EXPECT_EQ(PolicyFixture::levels(policy.compute_merge_candidates(f.metas(c.segments))), c.expected) << c.name;
  }
}

TEST(LogMergePolicy, live_documents_decide_the_size_limit_max_doc_the_order) {
  PolicyFixture f;
  LogMergePolicy policy;
  policy.min_num_segments = 2;
  // 12,000,000 documents of which 3,000,000 deleted: 9,000,000 live, so it
  // takes part, and it sorts first by its max_doc.
  const auto metas = f.metas({{9'500'000}, {12'000'000, 3'000'000}});
  EXPECT_EQ(PolicyFixture::levels(policy.compute_merge_candidates(metas)), (std::vector<std::vector<int>>{{2, 1}}));
}

TEST(LogMergePolicy, a_lowered_deleted_ratio_proposes_a_single_segment) {
  PolicyFixture f;
  LogMergePolicy policy;
  // Segment 2 has 30 of 100 documents deleted, a ratio of 0.30. That is not above the default 1.0,
  // but it is above 0.25 once the ratio is lowered.
  const auto metas = f.metas({{1'000'000}, {100, 30}});
  EXPECT_TRUE(policy.compute_merge_candidates(metas).empty());
  policy.del_docs_ratio_before_merge = 0.25F;
  EXPECT_EQ(PolicyFixture::levels(policy.compute_merge_candidates(metas)), (std::vector<std::vector<int>>{{2}}));
}

}  // namespace
}  // namespace sorvik
