/*
 * Merges the column indexes of several inputs into one and checks the merged rows, start offsets
 * and cardinality. The row mapping is either stacked, where inputs follow one another, or
 * shuffled, where an explicit list of (input, row) pairs is paired with optional alive sets. Each
 * input is described by a model of per-row value counts, and build turns that model into a real
 * opened ColumnIndex through the writers. The fixed cases pin down specific outcomes, and a
 * randomized test compares merged values against filtering and concatenating the inputs' rows.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "search/columnar/column_index_merge.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Rows = std::vector<std::uint32_t>;

// An input column given by the number of values of each of its rows.
struct IndexModelColumn {
  // Empty inputs are expected to have all-zero counts; for Full inputs build only uses the number
  // of counts, giving one value per row.
  ColumnIndex::Kind kind;
  std::vector<std::uint32_t> counts;  // per row
  // Version 1 makes build lay a multivalued column out in the by-row offset form; the same version
  // is passed when opening the bytes, whatever the kind.
  std::uint32_t format_version = 2;
};

// Reports a failed open as a test failure; callers only pass bytes the writers just produced.
ColumnIndex open_or_die(const Bytes& bytes, std::uint32_t version) {
  auto r = open_column_index(OwnedBytes(bytes), version);
  if (!r) ADD_FAILURE() << r.error().display();
  return *r;
}

// rows lists the rows with at least one value and starts the running offsets over those rows only,
// so counts {2, 0, 1} give rows {0, 2} and starts {0, 2, 3}. The result pairs the opened index
// with the column's total value count.
MergeColumnInput build(const IndexModelColumn& m) {
  const auto num_rows = static_cast<std::uint32_t>(m.counts.size());
  Rows rows;
  Rows starts = {0};
  for (std::uint32_t r = 0; r < num_rows; ++r) {
    if (m.counts[r] == 0) continue;
    rows.push_back(r);
    starts.push_back(starts.back() + m.counts[r]);
  }
  const std::uint32_t num_values = starts.back();
  Bytes bytes;
  VectorSink sink{&bytes};
  switch (m.kind) {
    case ColumnIndex::Kind::Empty:
      // Empty and Full indexes are built without bytes; a Full input is credited one value per
      // row.
      return {ColumnIndex::empty(num_rows), 0};
    case ColumnIndex::Kind::Full:
      return {ColumnIndex::full(), num_rows};
    case ColumnIndex::Kind::Optional:
      EXPECT_TRUE(serialize_column_index(SerializableColumnIndex::optional(rows, num_rows), sink));
      break;
    case ColumnIndex::Kind::Multivalued:
      // The older form stores one start offset per row, empty rows included ({2, 0, 1} gives {0,
      // 2, 2, 3}), after the multivalued code byte 2 and without an optional part.
      if (m.format_version == 1) {
        Rows by_row = {0};
        for (auto c : m.counts) by_row.push_back(by_row.back() + c);
        bytes.push_back(2);
        EXPECT_TRUE(serialize_column_best_codec(ColumnValueList(by_row), kStartOffsetCodecs, sink));
      } else {
        EXPECT_TRUE(serialize_column_index(SerializableColumnIndex::multivalued(rows, num_rows, starts), sink));
      }
      break;
  }
  return {open_or_die(bytes, m.format_version), num_values};
}

std::vector<MergeColumnInput> build_all(const std::vector<IndexModelColumn>& models) {
  std::vector<MergeColumnInput> out;
  for (const auto& m : models) out.push_back(build(m));
  return out;
}

// The stacked mapping takes cumulative row ends, so inputs of 3, 2 and 4 rows give {3, 5, 9}.
MergeRowMapping stacked_of(const std::vector<IndexModelColumn>& models) {
  Rows ends;
  std::uint32_t total = 0;
  for (const auto& m : models) ends.push_back(total += static_cast<std::uint32_t>(m.counts.size()));
  return MergeRowMapping::stacked(ends);
}

// Alive sets that outlive the mapping built over them.
struct AliveStore {
  // Bit r of an input's alive set sits in bit r % 64 of word r / 64; an input without an alive set
  // still gets an empty entry so that indexes stay aligned with the inputs.
  std::vector<std::vector<std::uint64_t>> words;
  std::vector<std::optional<AliveRows>> views;

  void add(const std::vector<bool>* alive) {
    if (alive == nullptr) {
      words.emplace_back();
      return;
    }
    std::vector<std::uint64_t> w((alive->size() + 63) / 64);
    for (std::size_t r = 0; r < alive->size(); ++r) {
      if ((*alive)[r]) w[r / 64] |= std::uint64_t{1} << (r % 64);
    }
    words.push_back(std::move(w));
  }
  // Call after every add: it builds one view per input, left empty where sizes holds nothing, and
  // keeps the views in the store alongside the words they read.
  std::vector<std::optional<AliveRows>> finish(const std::vector<std::optional<std::uint32_t>>& sizes) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (sizes[i]) {
        views.emplace_back(AliveRows(words[i], *sizes[i]));
      } else {
        views.emplace_back();
      }
    }
    return views;
  }
};

// The shuffled mapping of the alive rows of each input, input after input.
MergeRowMapping shuffled_of(const std::vector<IndexModelColumn>& models,
                            const std::vector<std::optional<std::vector<bool>>>& alive, AliveStore& store) {
  // Lists every alive row as (input, row), input after input, so without alive sets the order is
  // the same as stacked but takes the shuffled path.
  std::vector<SegmentRow> rows;
  std::vector<std::optional<std::uint32_t>> sizes;
  for (std::size_t i = 0; i < models.size(); ++i) {
    for (std::uint32_t r = 0; r < models[i].counts.size(); ++r) {
      if (!alive[i] || (*alive[i])[r]) rows.push_back({static_cast<std::uint32_t>(i), r});
    }
    store.add(alive[i] ? &*alive[i] : nullptr);
    sizes.push_back(alive[i] ? std::optional(static_cast<std::uint32_t>(alive[i]->size())) : std::nullopt);
  }
  return MergeRowMapping::shuffled(std::move(rows), store.finish(sizes));
}

// Full rows 0 to 2 hold values, the Empty input adds rows 3 and 4 without any, and the Optional
// input's rows 1 and 3 land at 5 + 1 and 5 + 3; the mix is Optional.
TEST(ColumnIndexMerge, stacked_optional_rows) {
  const std::vector<IndexModelColumn> models = {
      {ColumnIndex::Kind::Full, {1, 1, 1}},
      {ColumnIndex::Kind::Empty, {0, 0}},
      {ColumnIndex::Kind::Optional, {0, 1, 0, 1}},
  };
  const auto inputs = build_all(models);
  const MergedColumnIndex merged = merge_column_index(inputs, stacked_of(models));
  EXPECT_EQ(merged.cardinality, Cardinality::Optional);
  EXPECT_EQ(merged.rows, (Rows{0, 1, 2, 6, 8}));
  EXPECT_EQ(merged.num_rows, 9u);
}

TEST(ColumnIndexMerge, stacked_multivalued_rows_and_offsets_in_both_formats) {
  // Both multivalued layouts must merge alike: the first input contributes rows 0 and 2 with 2 and
  // 1 values, the Full input rows 3 and 4 with one each.
  for (std::uint32_t version : {1u, 2u}) {
    const std::vector<IndexModelColumn> models = {
        {ColumnIndex::Kind::Multivalued, {2, 0, 1}, version},
        {ColumnIndex::Kind::Full, {1, 1}},
    };
    const auto inputs = build_all(models);
    const MergedColumnIndex merged = merge_column_index(inputs, stacked_of(models));
    EXPECT_EQ(merged.cardinality, Cardinality::Multivalued) << version;
    EXPECT_EQ(merged.rows, (Rows{0, 2, 3, 4})) << version;
    EXPECT_EQ(merged.start_offsets, (Rows{0, 2, 3, 4, 5})) << version;
  }
}

TEST(ColumnIndexMerge, shuffled_rows_follow_the_listed_order) {
  const std::vector<IndexModelColumn> models = {
      {ColumnIndex::Kind::Optional, {1, 1, 0}},
      {ColumnIndex::Kind::Full, {1}},
  };
  const auto inputs = build_all(models);
  // Merged row 0 is input 1's row 0 (a value), row 1 is input 0's row 2 (none) and row 2 is input
  // 0's row 0 (a value), hence rows {0, 2} out of 3.
  const MergeRowMapping mapping = MergeRowMapping::shuffled({{1, 0}, {0, 2}, {0, 0}}, {std::nullopt, std::nullopt});
  const MergedColumnIndex merged = merge_column_index(inputs, mapping);
  EXPECT_EQ(merged.cardinality, Cardinality::Optional);
  EXPECT_EQ(merged.rows, (Rows{0, 2}));
  EXPECT_EQ(merged.num_rows, 3u);
}

TEST(ColumnIndexMerge, shuffled_multivalued_offsets) {
  const std::vector<IndexModelColumn> models = {{ColumnIndex::Kind::Multivalued, {3, 0, 2}}};
  const auto inputs = build_all(models);
  // The order is unchanged, so counts 3, 0, 2 give rows 0 and 2 and offsets 0, 3, 5.
  const MergeRowMapping mapping = MergeRowMapping::shuffled({{0, 0}, {0, 1}, {0, 2}}, {std::nullopt});
  const MergedColumnIndex merged = merge_column_index(inputs, mapping);
  EXPECT_EQ(merged.rows, (Rows{0, 2}));
  EXPECT_EQ(merged.start_offsets, (Rows{0, 3, 5}));
}

TEST(ColumnIndexMerge, cardinality_cases) {
  struct Case {
    const char* name;
    std::vector<IndexModelColumn> models;
    std::vector<std::optional<std::vector<bool>>> alive;  // empty: stacked
    Cardinality expected;
  };
  // Keeps exactly rows 1 and 3, the optional input's only rows with a value.
  const std::vector<bool> keep_valued = {false, true, false, true};
  // The expected kinds show that when an alive set is given, the surviving rows' counts decide the
  // kind. Without an alive set, a multivalued input stays Multivalued even over one-value rows. No
  // surviving row gives Full, and an Empty input gives Optional over rows and Full over none.
  const Case cases[] = {
      {"optional inputs, stacked", {{ColumnIndex::Kind::Optional, {0, 1, 0, 1}}}, {}, Cardinality::Optional},
      {"optional inputs, only valued rows survive",
       {{ColumnIndex::Kind::Optional, {0, 1, 0, 1}}},
       {keep_valued},
       Cardinality::Full},
      {"multivalued, survivors hold one value each",
       {{ColumnIndex::Kind::Multivalued, {2, 1, 3, 1}}},
       {std::vector<bool>{false, true, false, true}},
       Cardinality::Full},
      {"multivalued, one survivor holds none",
       {{ColumnIndex::Kind::Multivalued, {2, 1, 0, 1}}},
       {std::vector<bool>{false, true, true, true}},
       Cardinality::Optional},
      {"multivalued, a survivor holds two",
       {{ColumnIndex::Kind::Full, {1, 1}}, {ColumnIndex::Kind::Multivalued, {2, 1}}},
       {std::nullopt, std::vector<bool>{true, false}},
       Cardinality::Multivalued},
      {"no surviving row", {{ColumnIndex::Kind::Optional, {0, 1}}}, {std::vector<bool>{false, false}}, Cardinality::Full},
      {"input without alive set keeps its own",
       {{ColumnIndex::Kind::Multivalued, {1, 1}}},
       {std::nullopt},
       Cardinality::Multivalued},
      {"required column nobody holds, rows", {{ColumnIndex::Kind::Empty, {0, 0}}}, {}, Cardinality::Optional},
      {"required column nobody holds, no rows", {{ColumnIndex::Kind::Empty, {}}}, {}, Cardinality::Full},
  };
  for (const Case& c : cases) {
    const auto inputs = build_all(c.models);
    AliveStore store;
    const MergeRowMapping mapping = c.alive.empty() ? stacked_of(c.models) : shuffled_of(c.models, c.alive, store);
    // The cardinality computed alone must equal the one a full merge reports.
    EXPECT_EQ(merged_cardinality(inputs, mapping), c.expected) << c.name;
    EXPECT_EQ(merge_column_index(inputs, mapping).cardinality, c.expected) << c.name;
  }
}

TEST(ColumnIndexMerge, surviving_values_decide_participation) {
  struct Case {
    const char* name;
    IndexModelColumn model;
    std::optional<std::vector<bool>> alive;
    bool expected;
  };
  // The last argument of column_has_surviving_values is the input's position. By these cases, a
  // Full input counts once any row is alive, and the others only if an alive row holds a value.
  const Case cases[] = {
      {"no values", {ColumnIndex::Kind::Optional, {0, 0}}, std::nullopt, false},
      {"no alive set", {ColumnIndex::Kind::Optional, {0, 1}}, std::nullopt, true},
      {"full, nothing alive", {ColumnIndex::Kind::Full, {1, 1}}, std::vector<bool>{false, false}, false},
      {"full, one alive", {ColumnIndex::Kind::Full, {1, 1}}, std::vector<bool>{false, true}, true},
      {"optional, valued rows deleted", {ColumnIndex::Kind::Optional, {1, 0, 1}}, std::vector<bool>{false, true, false}, false},
      {"optional, a valued row alive", {ColumnIndex::Kind::Optional, {1, 0, 1}}, std::vector<bool>{false, true, true}, true},
      {"multivalued, only empty rows alive", {ColumnIndex::Kind::Multivalued, {2, 0, 3}}, std::vector<bool>{false, true, false}, false},
      {"multivalued, a valued row alive", {ColumnIndex::Kind::Multivalued, {2, 0, 3}}, std::vector<bool>{true, false, false}, true},
  };
  for (const Case& c : cases) {
    const auto input = build(c.model);
    AliveStore store;
    const MergeRowMapping mapping = shuffled_of({c.model}, {c.alive}, store);
    EXPECT_EQ(column_has_surviving_values(input, mapping, 0), c.expected) << c.name;
  }
}

// The merged index, written and opened again, gives every merged row the
// values that filtering the inputs' rows and concatenating them gives.
TEST(ColumnIndexMerge, random_merges_equal_filter_and_concatenate) {
  // A fixed seed keeps every round reproducible.
  std::mt19937 rng(1214);
  const ColumnIndex::Kind kinds[] = {ColumnIndex::Kind::Empty, ColumnIndex::Kind::Full, ColumnIndex::Kind::Optional,
                                     ColumnIndex::Kind::Multivalued};
  for (int round = 0; round < 200; ++round) {
    const std::size_t num_inputs = 1 + rng() % 4;
    std::vector<IndexModelColumn> models;
    std::vector<std::vector<std::vector<std::uint64_t>>> values;  // per input, per row
    std::vector<std::vector<std::uint64_t>> flat;                 // per input, stored order
    for (std::size_t i = 0; i < num_inputs; ++i) {
      // About a quarter of the inputs use version 1, which changes only how multivalued columns
      // are built.
      IndexModelColumn m{kinds[rng() % 4], {}, rng() % 4 == 0 ? 1u : 2u};
      // A third of the inputs get 0 to 4 rows and the rest up to 299; on rounds 0, 50, 100 and 150
      // they get up to 139,999, enough to span three 65,536-row blocks of an optional index.
      const std::uint32_t num_rows = rng() % 3 == 0 ? rng() % 5 : rng() % (round % 50 == 0 ? 140000 : 300);
      // fill is the chance that an optional or multivalued row holds values; a valued multivalued
      // row gets 1 to 3 of them.
      const double fill = (rng() % 100) / 100.0;
      std::vector<std::vector<std::uint64_t>> per_row(num_rows);
      // Values in the order the column stores them, which is what value ranges index into.
      std::vector<std::uint64_t> stored;
      for (std::uint32_t r = 0; r < num_rows; ++r) {
        std::uint32_t n = 0;
        switch (m.kind) {
          case ColumnIndex::Kind::Empty: n = 0; break;
          case ColumnIndex::Kind::Full: n = 1; break;
          case ColumnIndex::Kind::Optional: n = (rng() % 100) < fill * 100 ? 1 : 0; break;
          case ColumnIndex::Kind::Multivalued: n = (rng() % 100) < fill * 100 ? 1 + rng() % 3 : 0; break;
        }
        m.counts.push_back(n);
        for (std::uint32_t k = 0; k < n; ++k) {
          per_row[r].push_back(rng());
          stored.push_back(per_row[r].back());
        }
      }
      models.push_back(m);
      values.push_back(per_row);
      flat.push_back(stored);
    }
    const auto inputs = build_all(models);
    const bool stacked = rng() % 2 == 0;
    std::vector<std::optional<std::vector<bool>>> alive;
    for (const auto& m : models) {
      // Stacked mappings take no alive sets. Shuffled ones leave about a third of the inputs
      // without one, and in the rest each row survives with a probability of keep percent.
      if (stacked || rng() % 3 == 0) {
        alive.emplace_back();
        continue;
      }
      std::vector<bool> a(m.counts.size());
      const unsigned keep = rng() % 101;
      for (std::size_t r = 0; r < a.size(); ++r) a[r] = rng() % 100 < keep;
      alive.push_back(a);
    }
    AliveStore store;
    const MergeRowMapping mapping = stacked ? stacked_of(models) : shuffled_of(models, alive, store);

    // Naive: the surviving rows' values, input after input.
    std::vector<std::vector<std::uint64_t>> expected;
    for (std::size_t i = 0; i < models.size(); ++i) {
      for (std::uint32_t r = 0; r < models[i].counts.size(); ++r) {
        if (!alive[i] || (*alive[i])[r]) expected.push_back(values[i][r]);
      }
    }
    // Merged values follow the merged row walk.
    std::vector<std::uint64_t> merged_values;
    // Each call gives a merged row's input and its value range within that input, so appending
    // them builds the merged column's values in merged row order.
    for_each_merged_row(inputs, mapping, [&](std::size_t input, ValueRange range) {
      for (std::uint32_t v = range.start; v < range.end; ++v) merged_values.push_back(flat[input][v]);
    });
    const MergedColumnIndex merged = merge_column_index(inputs, mapping);
    ASSERT_EQ(merged.num_rows, expected.size());
    Bytes bytes;
    VectorSink sink{&bytes};
    // The merged index is written and reopened at version 2, so the byte form is what gets
    // checked.
    ASSERT_TRUE(serialize_column_index(merged.serializable(), sink));
    const ColumnIndex reopened = open_or_die(bytes, 2);
    bool any_empty = false;
    bool any_many = false;
    for (std::uint32_t row = 0; row < expected.size(); ++row) {
      // The range indexes merged_values; the ASSERT_LE keeps the slice below inside the vector.
      const ValueRange range = reopened.value_row_range(row);
      ASSERT_LE(range.end, merged_values.size());
      const std::vector<std::uint64_t> got(merged_values.begin() + range.start, merged_values.begin() + range.end);
      ASSERT_EQ(got, expected[row]) << "round " << round << " row " << row;
      any_empty |= expected[row].empty();
      any_many |= expected[row].size() > 1;
    }
    // Never wider than the surviving rows need, given the inputs' own kinds.
    if (any_many) {
      EXPECT_EQ(merged.cardinality, Cardinality::Multivalued);
    }
    if (any_empty) {
      EXPECT_NE(merged.cardinality, Cardinality::Full);
    }
  }
}

TEST(ColumnIndexMerge, inputs_promising_more_values_than_stored_stay_consistent) {
  // A full index over 4 rows whose column stores 2 values: the merge must
  // not hand out values that do not exist, and the index follows.
  std::vector<MergeColumnInput> inputs = {{ColumnIndex::full(), 2}};
  // A single input is stacked over 4 rows, though its column holds only 2 values.
  const MergeRowMapping mapping = MergeRowMapping::stacked({4});
  std::uint32_t seen = 0;
  // Only the 2 stored values are handed out, to rows 0 and 1, so the merged index marks just those
  // rows and turns Optional.
  for_each_merged_row(inputs, mapping, [&](std::size_t, ValueRange r) { seen += r.size(); });
  EXPECT_EQ(seen, 2u);
  const MergedColumnIndex merged = merge_column_index(inputs, mapping);
  EXPECT_EQ(merged.cardinality, Cardinality::Optional);
  EXPECT_EQ(merged.rows, (Rows{0, 1}));
}

}  // namespace
}  // namespace sorvik
