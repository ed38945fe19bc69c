// Merges of column stores written by the columnar writer, checked against a
// naive model: drop the deleted rows, concatenate what is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "search/columnar/columnar_merge.h"
#include "search/columnar/columnar_serializer.h"
#include "search/columnar/columnar_writer.h"
#include "search/columnar/compact_space.h"
#include "search/columnar/tests/dictionary_terms.h"
#include "search/columnar/tests/record_bits.h"
#include "search/common/coding.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;
// The largest value an i64 can hold, as a u64 bit pattern; the coercion and required-column cases
// use it and one past it as the boundary of what fits in i64.
constexpr std::uint64_t kI64MaxBits = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// One input store: per column, per row, its values (numbers as u64 bit
// patterns; terms, and addresses in their 16-byte form, as text); a column
// may be declared without values.
struct InputColumn {
  std::string name;
  ColumnType type;
  // Indexed [row][k]; both this and terms must have num_rows entries even when the column type
  // never uses them, because write reads col.numbers[row] and col.terms[row] for every row.
  std::vector<std::vector<std::uint64_t>> numbers;
  std::vector<std::vector<std::string>> terms;
};

struct Input {
  // Row count handed to serialize, independent of the columns, so an input with no columns still
  // contributes rows.
  std::uint32_t num_rows = 0;
  std::vector<InputColumn> columns;
};

// IpAddr counts as a term type here because test addresses travel as 16-byte strings, even though
// read_rows gets them back from a numeric column.
bool is_term_type(ColumnType t) { return t == ColumnType::Str || t == ColumnType::Bytes || t == ColumnType::IpAddr; }

// Declares each column before recording any value, so a column whose rows hold nothing is still
// declared. Values are then recorded row by row, in row order, and the input's row count goes to
// serialize, so trailing rows with no value still count.
Bytes write(const Input& input) {
  ColumnarWriter writer;
  for (const auto& col : input.columns) writer.declare_column_type(col.name, col.type, false);
  for (std::uint32_t row = 0; row < input.num_rows; ++row) {
    for (const auto& col : input.columns) {
      for (const std::uint64_t v : col.numbers[row]) testing::record_number_bits(writer, row, col.name, col.type, v);
      for (const auto& t : col.terms[row]) {
        if (col.type == ColumnType::Str) {
          writer.record_str(row, col.name, t);
        } else if (col.type == ColumnType::IpAddr) {
          // The term is copied into a fixed 16-byte buffer, so IpAddr terms are expected to be
          // exactly 16 bytes, as random_ip makes them.
          Ipv6Octets octets;
          std::copy(t.begin(), t.end(), octets.begin());
          writer.record_ip_addr(row, col.name, octets);
        } else {
          // Bytes columns get the string's characters as a raw byte span.
          writer.record_bytes(row, col.name, std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
        }
      }
    }
  }
  Bytes out;
  VectorSink sink{&out};
  // A failed serialize is reported through EXPECT, and the bytes written so far are still
  // returned.
  EXPECT_TRUE(writer.serialize(input.num_rows, sink));
  return out;
}

// The inputs opened, with alive sets that outlive the mapping.
struct Merge {
  // One serialized store per input, in input order; readers[i] is opened from files[i].
  std::vector<Bytes> files;
  std::vector<ColumnarReader> readers;
  // Rebuilt on each mapping() call, one word vector per input, bit r of a vector set when row r
  // survives.
  std::vector<std::vector<std::uint64_t>> alive_words;
  // Once shuffle is called, it holds one entry per input; nullopt means that input keeps every
  // row.
  std::vector<std::optional<std::vector<bool>>> alive;  // empty when stacked
  // True until shuffle is called; a stacked mapping concatenates the inputs with nothing deleted.
  bool stacked = true;

  explicit Merge(const std::vector<Input>& inputs) {
    for (const auto& in : inputs) {
      files.push_back(write(in));
      auto r = ColumnarReader::open(OwnedBytes(files.back()));
      EXPECT_TRUE(r) << r.error().display();
      readers.push_back(std::move(*r));
    }
  }

  // alive_sets must hold one entry per input, and each present vector must have that input's
  // num_rows entries.
  void shuffle(std::vector<std::optional<std::vector<bool>>> alive_sets) {
    stacked = false;
    alive = std::move(alive_sets);
  }

  bool is_alive(std::size_t input, std::uint32_t row) const {
    // The order of the tests matters: alive is not indexed when stacked, since it is empty then,
    // and a nullopt entry means every row of that input lives.
    return stacked || !alive[input] || (*alive[input])[row];
  }

  MergeRowMapping mapping() {
    if (stacked) {
      std::vector<std::uint32_t> ends;
      std::uint32_t total = 0;
      // ends holds cumulative row counts; for example, inputs of 3, 0 and 2 rows give {3, 3, 5}.
      for (const auto& r : readers) ends.push_back(total += r.num_rows());
      return MergeRowMapping::stacked(ends);
    }
    // Cleared so that repeated calls do not pile up word vectors from earlier mappings.
    alive_words.clear();
    std::vector<SegmentRow> rows;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      // Rounds up to whole 64-bit words; for example, 65 rows need 2 words.
      std::vector<std::uint64_t> words((readers[i].num_rows() + 63) / 64);
      for (std::uint32_t r = 0; r < readers[i].num_rows(); ++r) {
        if (is_alive(i, r)) {
          // Surviving (input, row) pairs, input by input and row by row: the merged row order the
          // naive model in check_random_merge also assumes.
          rows.push_back({static_cast<std::uint32_t>(i), r});
          // Row r sets bit r % 64 of word r / 64; for example, row 70 sets bit 6 of word 1.
          words[r / 64] |= std::uint64_t{1} << (r % 64);
        }
      }
      alive_words.push_back(std::move(words));
    }
    std::vector<std::optional<AliveRows>> sets;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      // Inputs without an alive set get no AliveRows, even though their words were filled above,
      // which tells the merge that they lost no row.
      if (alive[i]) {
        sets.emplace_back(AliveRows(alive_words[i], readers[i].num_rows()));
      } else {
        sets.emplace_back();
      }
    }
    return MergeRowMapping::shuffled(std::move(rows), std::move(sets));
  }

  // Builds the mapping, merges every reader into out, then reopens the result. A merge error is
  // returned as is, and an open error comes back from open.
  std::expected<ColumnarReader, IoError> run(const std::vector<RequiredColumn>& required, Bytes& out) {
    VectorSink vs{&out};
    ColumnSinkOf sink(vs);
    const MergeRowMapping m = mapping();
    auto r = merge_fast_field_columns(readers, required, m, sink);
    if (!r) return std::unexpected(r.error());
    return ColumnarReader::open(OwnedBytes(out));
  }
};

using testing::dictionary_terms;

// Per row: numbers as u64 bit patterns, or terms and addresses as text.
struct RowValues {
  std::vector<std::uint64_t> numbers;
  std::vector<std::string> terms;
  // The defaulted comparison compares both vectors element by element; an empty RowValues stands
  // for a row with no value.
  friend bool operator==(const RowValues&, const RowValues&) = default;
};

// Turns a merged column back into the form Input uses. Byte and Str columns map each term ordinal
// to its dictionary text. Other columns convert each value: doubles by bit_cast, DateTime by its
// nanos, addresses to 16-byte text, and everything else by static_cast to u64.
std::vector<RowValues> read_rows(const TypedColumn& typed, std::uint32_t num_rows) {
  std::vector<RowValues> rows(num_rows);
  std::visit(
      [&](const auto& column) {
        using C = std::decay_t<decltype(column)>;
        if constexpr (std::is_base_of_v<BytesColumn, C>) {
          // Terms are looked up by ordinal with at(), so an ordinal past the dictionary throws
          // instead of reading past it.
          const auto terms = dictionary_terms(column);
          std::vector<std::uint64_t> ords;
          for (std::uint32_t row = 0; row < num_rows; ++row) {
            // The buffer is reused across rows and cleared before each one, so values from one row
            // cannot carry into the next.
            ords.clear();
            column.term_ords(row, ords);
            for (auto o : ords) rows[row].terms.push_back(terms.at(o));
          }
        } else {
          using T = std::decay_t<decltype(column.values->get_val(0))>;
          std::vector<T> values;
          for (std::uint32_t row = 0; row < num_rows; ++row) {
            values.clear();
            column.values_for_row(row, values);
            for (const T& v : values) {
              if constexpr (std::is_same_v<T, IpAddrValue>) {
                const auto octets = u128_to_ip_bytes(v);
                rows[row].terms.emplace_back(octets.begin(), octets.end());
              } else if constexpr (std::is_same_v<T, double>) {
                rows[row].numbers.push_back(std::bit_cast<std::uint64_t>(v));
              } else if constexpr (std::is_same_v<T, DateTime>) {
                rows[row].numbers.push_back(static_cast<std::uint64_t>(v.nanos));
              } else {
                rows[row].numbers.push_back(static_cast<std::uint64_t>(v));
              }
            }
          }
        }
      },
      typed);
  return rows;
}

// Returns the first column of that name with the wanted type, or nullopt when there is none; tests
// use nullopt to check that a column was dropped.
std::optional<TypedColumn> open_merged(const ColumnarReader& reader, const std::string& name, ColumnType type) {
  auto handles = reader.read_columns(name);
  EXPECT_TRUE(handles);
  for (const auto& h : *handles) {
    if (h.column_type() != type) continue;
    auto typed = h.open();
    EXPECT_TRUE(typed) << typed.error().display();
    return std::move(*typed);
  }
  return std::nullopt;
}

// --- Random merges ------------------------------------------------------------

const char* const kNames[] = {"a", "ab", "post_id", "time", "\xE6\x97\xA5"};
// Every type the random rounds draw from; the random test later requires each of them to have been
// checked more than twice.
const ColumnType kTypes[] = {ColumnType::I64,  ColumnType::U64,      ColumnType::F64,   ColumnType::Bytes,
                             ColumnType::Str,  ColumnType::Bool,     ColumnType::IpAddr, ColumnType::DateTime};
constexpr std::size_t kNumTypes = std::size(kTypes);

// Returns a u64 bit pattern. For I64 and DateTime, one draw in five is an extreme (min, max, 0,
// -1); otherwise a signed draw is arithmetically shifted right by 0 to 63 bits to spread
// magnitudes. U64 gets its maximum one time in five. F64 gets -0.0 one time in seven; otherwise
// 9.2e18 is subtracted from a draw over the full u64 range and the result divided by 1 to 1000.
// Term types get 0, which is unused.
std::uint64_t random_number(std::mt19937_64& rng, ColumnType type) {
  switch (type) {
    case ColumnType::I64:
    case ColumnType::DateTime: {
      const std::int64_t picks[] = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 0, -1};
      return static_cast<std::uint64_t>(rng() % 5 == 0 ? picks[rng() % 4] : static_cast<std::int64_t>(rng()) >> (rng() % 64));
    }
    case ColumnType::U64:
      return rng() % 5 == 0 ? ~std::uint64_t{0} : rng() >> (rng() % 64);
    case ColumnType::F64:
      return std::bit_cast<std::uint64_t>(rng() % 7 == 0 ? -0.0 : (static_cast<double>(rng()) - 9.2e18) / (1 + rng() % 1000));
    case ColumnType::Bool:
      return rng() % 2;
    default:
      return 0;
  }
}

// Clustered addresses, with the extremes of the 128-bit range now and then.
std::string random_ip(std::mt19937_64& rng) {
  const u128 bases[] = {0, 1, (u128{0xFFFF} << 32) | 0x0A000001, u128{0x20010DB8} << 96, ~u128{0} - 5};
  // Adds an offset of 0 to 5 to a base; the top base, the maximum minus 5, plus at most 5 reaches
  // the maximum without wrapping.
  const u128 v = bases[rng() % 5] + rng() % 6;
  const auto octets = u128_to_ip_bytes(v);
  return std::string(octets.begin(), octets.end());
}

std::string random_term(std::mt19937_64& rng) {
  static const char* const kTerms[] = {"", "a", "ab", "b", "\xE6\x97\xA5", "zz", "a\x01"};
  // Two draws in three come from the fixed list, which includes the empty term and a multi-byte
  // term. The rest are 0 to 5 arbitrary bytes, which need not be valid UTF-8.
  if (rng() % 3 != 0) return kTerms[rng() % 7];
  std::string s(rng() % 6, 'x');
  for (auto& c : s) c = static_cast<char>(rng() % 256);
  return s;
}

// Columns of fixed (name, type) across the inputs; each input holds each
// column in a random shape, or not at all.
std::vector<Input> random_inputs(std::mt19937_64& rng, bool big) {
  std::vector<std::pair<std::string, ColumnType>> schema;
  std::set<std::string> numeric_names;
  // Makes one to five attempts; skipped duplicates can leave the schema smaller than the attempt
  // count.
  for (int c = 0, n = 1 + static_cast<int>(rng() % 5); c < n; ++c) {
    const std::string name = kNames[rng() % 5];
    const ColumnType type = kTypes[rng() % kNumTypes];
    const bool numeric = type == ColumnType::I64 || type == ColumnType::U64 || type == ColumnType::F64;
    // One numerical type per name, so that no coercion is involved here.
    if (numeric && !numeric_names.insert(name).second) continue;
    // Skips an exact (name, type) pair already in the schema.
    if (std::find(schema.begin(), schema.end(), std::pair{name, type}) != schema.end()) continue;
    schema.emplace_back(name, type);
  }
  // Between one and four inputs.
  std::vector<Input> inputs(1 + rng() % 4);
  for (auto& in : inputs) {
    // One input in four gets 0 to 2 rows, which reaches the empty-store edge cases; otherwise up
    // to 199 rows, or up to 19999 when big.
    in.num_rows = rng() % 4 == 0 ? static_cast<std::uint32_t>(rng() % 3) : static_cast<std::uint32_t>(rng() % (big ? 20000 : 200));
    for (const auto& [name, type] : schema) {
      // One column in four is absent from this input altogether.
      if (rng() % 4 == 0) continue;
      InputColumn col{name, type, std::vector<std::vector<std::uint64_t>>(in.num_rows), std::vector<std::vector<std::string>>(in.num_rows)};
      const int shape = static_cast<int>(rng() % 4);  // full, optional, multivalued, declared only
      // A row gets values with probability density/10; density 10 fills every row of an optional
      // column.
      const std::uint64_t density = 1 + rng() % 10;
      for (std::uint32_t row = 0; row < in.num_rows; ++row) {
        // Full rows get exactly one value and optional rows get 0 or 1. Multivalued rows get 0 to
        // 3, so they can still be empty. Declared-only columns get none.
        std::size_t count = shape == 0 ? 1 : shape == 1 ? (rng() % 10 < density ? 1 : 0) : shape == 2 ? (rng() % 10 < density ? rng() % 4 : 0) : 0;
        for (std::size_t k = 0; k < count; ++k) {
          if (type == ColumnType::IpAddr) {
            col.terms[row].push_back(random_ip(rng));
          } else if (is_term_type(type)) {
            col.terms[row].push_back(random_term(rng));
          } else {
            col.numbers[row].push_back(random_number(rng, type));
          }
        }
      }
      in.columns.push_back(std::move(col));
    }
  }
  return inputs;
}

// Merged columns checked per type, so that the rounds are known to reach
// every type.
std::map<ColumnType, int> g_checked;

void check_random_merge(std::uint64_t seed) {
  // Everything, including deletions, is drawn from this one generator, so a failing seed
  // reproduces exactly.
  std::mt19937_64 rng(seed);
  // One seed in 16 uses big inputs; in the 48-seed loop, these are seeds 0, 16 and 32.
  const auto inputs = random_inputs(rng, seed % 16 == 0);
  Merge merge(inputs);
  // Half the rounds delete rows through a shuffled mapping; the rest stay stacked.
  if (rng() % 2 == 0) {
    std::vector<std::optional<std::vector<bool>>> alive;
    for (const auto& in : inputs) {
      // A third of the inputs get no alive set and keep every row.
      if (rng() % 3 == 0) {
        alive.emplace_back();
        continue;
      }
      std::vector<bool> a(in.num_rows);
      // The percentage of rows kept, 0 to 100. At 100, every row survives, but the input still has
      // an alive set and so counts as shrunk.
      const unsigned keep = static_cast<unsigned>(rng() % 101);
      for (std::uint32_t r = 0; r < in.num_rows; ++r) a[r] = rng() % 100 < keep;
      alive.push_back(a);
    }
    merge.shuffle(alive);
  }
  // A required column now and then, held by no input.
  std::vector<RequiredColumn> required;
  // The name "required" is not in kNames, so no input holds this column.
  if (rng() % 3 == 0) required.push_back({"required", kTypes[rng() % kNumTypes]});

  Bytes out;
  auto merged = merge.run(required, out);
  ASSERT_TRUE(merged) << merged.error().display();

  // The naive merge: per (name, type), the surviving rows' values in order.
  std::map<std::pair<std::string, ColumnType>, std::vector<RowValues>> expected;
  std::map<std::pair<std::string, ColumnType>, std::set<std::string>> expected_terms;
  std::uint32_t merged_rows = 0;
  for (const auto& in : inputs) {
    // Every (name, type) that any input holds gets an entry, declared-only columns included.
    for (const auto& col : in.columns) expected.try_emplace({col.name, col.type});
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (std::uint32_t r = 0; r < inputs[i].num_rows; ++r) {
      if (!merge.is_alive(i, r)) continue;
      for (auto& [key, rows] : expected) {
        const InputColumn* col = nullptr;
        for (const auto& c : inputs[i].columns) {
          if (c.name == key.first && c.type == key.second) col = &c;
        }
        // An input lacking the column adds an empty row, so every expected column has merged_rows
        // entries.
        rows.push_back(col ? RowValues{col->numbers[r], col->terms[r]} : RowValues{});
        // Terms of surviving rows are the least each merged dictionary must hold.
        if (col) expected_terms[key].insert(col->terms[r].begin(), col->terms[r].end());
      }
      ++merged_rows;
    }
  }
  // Inputs that lost no row keep their whole dictionary in the merge.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Only inputs without an alive set count here. An input with one is taken as possibly shrunk,
    // even if every bit is set, so only its surviving rows' terms are expected.
    const bool column_survives = merge.stacked || !merge.alive[i];
    if (!column_survives) continue;
    for (const auto& col : inputs[i].columns) {
      bool any = false;
      for (const auto& t : col.terms) any = any || !t.empty();
      if (!any) continue;
      for (const auto& t : col.terms) expected_terms[{col.name, col.type}].insert(t.begin(), t.end());
    }
  }
  EXPECT_EQ(merged->num_rows(), merged_rows);
  std::size_t expected_columns = 0;
  for (const auto& [key, rows] : expected) {
    // A column is expected in the merge only if some surviving row holds a value; otherwise it
    // must be absent.
    const bool any = std::any_of(rows.begin(), rows.end(), [](const RowValues& v) { return !(v == RowValues{}); });
    const auto typed = open_merged(*merged, key.first, key.second);
    if (!any) {
      EXPECT_FALSE(typed) << key.first << " has no surviving value";
      continue;
    }
    ++expected_columns;
    ++g_checked[key.second];
    ASSERT_TRUE(typed) << key.first;
    // The full per-row comparison includes the order of a row's values; the message names the seed
    // and column so the case can be rerun.
    ASSERT_EQ(read_rows(*typed, merged_rows), rows) << "seed " << seed << " column " << key.first << " "
                                                    << column_type_name(key.second);
    // StrColumn and BytesColumn are tested separately because get_if needs the exact alternative;
    // dictionaries are compared as sets.
    if (const auto* dict = std::get_if<StrColumn>(&*typed)) {
      const auto terms = dictionary_terms(*dict);
      EXPECT_EQ(std::set<std::string>(terms.begin(), terms.end()), expected_terms[key]) << "seed " << seed;
    }
    if (const auto* dict = std::get_if<BytesColumn>(&*typed)) {
      const auto terms = dictionary_terms(*dict);
      EXPECT_EQ(std::set<std::string>(terms.begin(), terms.end()), expected_terms[key]) << "seed " << seed;
    }
  }
  for (const auto& r : required) {
    const auto typed = open_merged(*merged, r.name, r.type);
    ASSERT_TRUE(typed) << "required column";
    // A required column that no input holds must have no value in any row.
    EXPECT_EQ(read_rows(*typed, merged_rows), std::vector<RowValues>(merged_rows));
    ++expected_columns;
  }
  auto all = merged->iter_columns();
  ASSERT_TRUE(all);
  // Comparing the total catches any column the merge wrote beyond the expected and required ones.
  EXPECT_EQ(all->size(), expected_columns) << "seed " << seed;
}

TEST(ColumnarMerge, random_merges_equal_filter_and_concatenate) {
  for (std::uint64_t seed = 0; seed < 48; ++seed) {
    SCOPED_TRACE(seed);
    check_random_merge(seed);
    // An ASSERT inside check_random_merge only returns from that helper, so the loop checks for a
    // fatal failure itself and stops at the first failing seed.
    if (HasFatalFailure()) return;
  }
  // Guards the randomness itself: each type must have been checked in more than two rounds over
  // the 48 seeds.
  for (const ColumnType t : kTypes) EXPECT_GT(g_checked[t], 2) << column_type_name(t);
}

// --- Types of merged columns --------------------------------------------------

Input numeric_input(const std::string& name, ColumnType type, const std::vector<std::uint64_t>& values) {
  Input in;
  in.num_rows = static_cast<std::uint32_t>(values.size());
  // Holds one value per row; terms is sized to the row count because write reads it for every row.
  InputColumn col{name, type, {}, std::vector<std::vector<std::string>>(values.size())};
  for (auto v : values) col.numbers.push_back({v});
  in.columns.push_back(col);
  return in;
}

// Bit pattern of an i64, as Input stores it.
std::uint64_t i64(std::int64_t v) { return static_cast<std::uint64_t>(v); }
// Bit pattern of a double, as Input stores it.
std::uint64_t f64(double v) { return std::bit_cast<std::uint64_t>(v); }

// Each case merges a then b, stacked, into one column named "x", and checks its type and all
// values, flattened in merged order.
TEST(ColumnarMerge, coercion_table) {
  struct Case {
    const char* name;
    Input a;
    Input b;
    ColumnType merged;
    std::vector<std::uint64_t> values;  // merged values, as bit patterns of the merged type
  };
  // 2^63 + 1, one past the largest i64 plus one; as a double it rounds to 2^63, which is what the
  // f64 case expects.
  const std::uint64_t big = (std::uint64_t{1} << 63) + 1;
  const Case cases[] = {
      {"i64 and small u64 give i64", numeric_input("x", ColumnType::I64, {i64(-5), 10}),
       numeric_input("x", ColumnType::U64, {0, 100}), ColumnType::I64, {i64(-5), 10, 0, 100}},
      {"non-negative i64 and big u64 give u64", numeric_input("x", ColumnType::I64, {0, 7}),
       numeric_input("x", ColumnType::U64, {big}), ColumnType::U64, {0, 7, big}},
      {"negative i64 and big u64 give f64", numeric_input("x", ColumnType::I64, {i64(-1), 7}),
       numeric_input("x", ColumnType::U64, {big}), ColumnType::F64, {f64(-1.0), f64(7.0), f64(static_cast<double>(big))}},
      {"u64 at the i64 limit is not i64", numeric_input("x", ColumnType::U64, {kI64MaxBits}),
       numeric_input("x", ColumnType::I64, {3}), ColumnType::U64, {kI64MaxBits, 3}},
      {"two u64 columns stay u64", numeric_input("x", ColumnType::U64, {1}), numeric_input("x", ColumnType::U64, {2}),
       ColumnType::U64, {1, 2}},
      {"any f64 gives f64", numeric_input("x", ColumnType::F64, {f64(0.5)}), numeric_input("x", ColumnType::I64, {i64(-2)}),
       ColumnType::F64, {f64(0.5), f64(-2.0)}},
  };
  for (const Case& c : cases) {
    Merge merge({c.a, c.b});
    Bytes out;
    auto merged = merge.run({}, out);
    ASSERT_TRUE(merged) << c.name;
    auto handles = merged->read_columns("x");
    ASSERT_TRUE(handles);
    // The numbers of one name, whatever their input types, come out as a single column.
    ASSERT_EQ(handles->size(), 1u) << c.name;
    EXPECT_EQ((*handles)[0].column_type(), c.merged) << c.name;
    auto typed = (*handles)[0].open();
    ASSERT_TRUE(typed);
    std::vector<std::uint64_t> got;
    for (const auto& row : read_rows(*typed, merged->num_rows())) got.insert(got.end(), row.numbers.begin(), row.numbers.end());
    EXPECT_EQ(got, c.values) << c.name;
  }
}

TEST(ColumnarMerge, categories_make_separate_columns_in_key_order) {
  Input a = numeric_input("x", ColumnType::U64, {1, 2});
  Input b;
  b.num_rows = 1;
  // One row that holds the term "t" and no number.
  b.columns.push_back({"x", ColumnType::Str, {{}}, {{"t"}}});
  Merge merge({a, b});
  Bytes out;
  auto merged = merge.run({}, out);
  ASSERT_TRUE(merged);
  auto all = merged->iter_columns();
  ASSERT_TRUE(all);
  // A U64 and a Str column of one name stay two columns; iter_columns lists U64 first.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].second.column_type(), ColumnType::U64);
  EXPECT_EQ((*all)[1].second.column_type(), ColumnType::Str);
}

TEST(ColumnarMerge, required_columns) {
  struct Case {
    const char* name;
    std::vector<RequiredColumn> required;
    std::vector<Input> inputs;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"conflicting numerical types", {{"x", ColumnType::I64}, {"x", ColumnType::U64}}, {numeric_input("y", ColumnType::I64, {1})},
       "Required column conflicts with another required column of the same type category."},
      {"the same twice", {{"x", ColumnType::I64}, {"x", ColumnType::I64}}, {numeric_input("y", ColumnType::I64, {1})}, nullptr},
      {"declared i64 over a big u64", {{"x", ColumnType::I64}}, {numeric_input("x", ColumnType::U64, {kI64MaxBits + 1})}, ""},
      {"declared u64 over negative i64", {{"x", ColumnType::U64}}, {numeric_input("x", ColumnType::I64, {i64(-1)})}, ""},
      {"declared i64 over f64", {{"x", ColumnType::I64}}, {numeric_input("x", ColumnType::F64, {f64(1.0)})}, ""},
  };
  for (const Case& c : cases) {
    Merge merge(c.inputs);
    Bytes out;
    auto merged = merge.run(c.required, out);
    // A null error means the merge must succeed; an empty string means it must fail with an empty
    // message.
    if (c.error == nullptr) {
      EXPECT_TRUE(merged) << c.name;
      continue;
    }
    ASSERT_FALSE(merged) << c.name;
    // Every failing case, including the ones with an empty message, must report InvalidInput.
    EXPECT_EQ(merged.error().kind(), IoErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(merged.error().display(), c.error) << c.name;
  }
}

TEST(ColumnarMerge, required_column_nobody_holds) {
  for (const ColumnType type : {ColumnType::I64, ColumnType::Str, ColumnType::Bool}) {
    for (std::uint32_t rows : {0u, 3u}) {
      // An input with no columns at all, of zero or three rows.
      Input in;
      in.num_rows = rows;
      Merge merge({in});
      Bytes out;
      auto merged = merge.run({{"r", type}}, out);
      ASSERT_TRUE(merged);
      const auto typed = open_merged(*merged, "r", type);
      ASSERT_TRUE(typed);
      const Cardinality cardinality = std::visit(
          [](const auto& c) {
            if constexpr (std::is_base_of_v<BytesColumn, std::decay_t<decltype(c)>>) {
              // For byte and Str columns, cardinality is read from their term ordinal column.
              return c.term_ord_column().cardinality();
            } else {
              return c.cardinality();
            }
          },
          *typed);
      // With zero rows the required column comes out Full; with rows but no values it is Optional.
      EXPECT_EQ(cardinality, rows == 0 ? Cardinality::Full : Cardinality::Optional);
      EXPECT_EQ(read_rows(*typed, rows), std::vector<RowValues>(rows));
    }
  }
}

TEST(ColumnarMerge, shuffled_merges_narrow_cardinality_and_drop_terms) {
  // Input 0: rows 0 {c, a}, 1 {b}, 2 none; input 1: rows 0 {b, c}.
  Input a;
  a.num_rows = 3;
  // The numbers vector has three empty rows because write reads it for every row.
  a.columns.push_back({"s", ColumnType::Str, std::vector<std::vector<std::uint64_t>>(3), {{"c", "a"}, {"b"}, {}}});
  a.columns.push_back({"n", ColumnType::U64, {{1}, {}, {3}}, std::vector<std::vector<std::string>>(3)});
  Input b;
  b.num_rows = 1;
  b.columns.push_back({"s", ColumnType::Str, {{}}, {{"d"}}});
  Merge merge({a, b});
  // Row 1 of input 0 (the only b, the only row without n) goes.
  merge.shuffle({std::vector<bool>{true, false, true}, std::nullopt});
  Bytes out;
  auto merged = merge.run({}, out);
  ASSERT_TRUE(merged);
  const auto s = open_merged(*merged, "s", ColumnType::Str);
  ASSERT_TRUE(s);
  // The dictionary is sorted, and "b" is gone along with the only row that held it.
  EXPECT_EQ(dictionary_terms(std::get<StrColumn>(*s)), (std::vector<std::string>{"a", "c", "d"}));
  const auto n = open_merged(*merged, "n", ColumnType::U64);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::get<Column<std::uint64_t>>(*n).cardinality(), Cardinality::Optional);  // input 1 has no n
}

TEST(ColumnarMerge, columns_whose_rows_are_all_deleted_are_dropped) {
  // The column exists only in input 0, and input 1 holds no columns.
  Input a = numeric_input("gone", ColumnType::I64, {1, 2});
  Input b;
  b.num_rows = 2;
  Merge merge({a, b});
  merge.shuffle({std::vector<bool>{false, false}, std::nullopt});
  Bytes out;
  auto merged = merge.run({}, out);
  ASSERT_TRUE(merged);
  // Input 1's two rows survive, so the merged store has rows but no columns.
  EXPECT_EQ(merged->num_rows(), 2u);
  auto all = merged->iter_columns();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

// A store holding two numerical columns of one name, which the writer never
// makes: the later key (the higher type code) takes part, the other not.
TEST(ColumnarMerge, of_two_numerical_columns_named_alike_the_higher_type_wins) {
  Bytes file;
  VectorSink vs{&file};
  ColumnSinkOf sink(vs);
  ColumnarSerializer serializer(sink);
  // The I64 value is stored as its u64 code; the U64 column holds 42.
  const std::vector<std::pair<ColumnType, std::uint64_t>> columns = {{ColumnType::I64, i64_to_u64(-3)},
                                                                     {ColumnType::U64, 42}};
  for (const auto& [type, code] : columns) {
    // The columns are written in key order, I64 before U64.
    serializer.start_column(column_key("x", type));
    // The index goes first, and its length is kept for the trailer written after the values.
    auto index_len = serialize_column_index(SerializableColumnIndex::full(), serializer.sink());
    ASSERT_TRUE(index_len);
    const std::vector<std::uint64_t> values = {code};
    ASSERT_TRUE(serialize_column_best_codec_dyn(ColumnValueList(values), kColumnValueCodecs, serializer.sink()));
    std::uint8_t len[4];
    // The column ends with its index length as a 4-byte little-endian integer.
    put_u32_le(len, *index_len);
    ASSERT_TRUE(serializer.sink().write(len));
    ASSERT_TRUE(serializer.end_column());
  }
  // The store has a single row.
  ASSERT_TRUE(std::move(serializer).finish(1));
  auto reader = ColumnarReader::open(OwnedBytes(file));
  ASSERT_TRUE(reader) << reader.error().display();
  std::vector<ColumnarReader> readers;
  readers.push_back(std::move(*reader));
  Bytes out;
  VectorSink outv{&out};
  ColumnSinkOf out_sink(outv);
  // Stacked mapping of a single input of one row.
  ASSERT_TRUE(merge_fast_field_columns(readers, {}, MergeRowMapping::stacked({1}), out_sink));
  auto merged = ColumnarReader::open(OwnedBytes(out));
  ASSERT_TRUE(merged);
  auto handles = merged->read_columns("x");
  ASSERT_TRUE(handles);
  ASSERT_EQ(handles->size(), 1u);
  EXPECT_EQ((*handles)[0].column_type(), ColumnType::U64);
  auto typed = (*handles)[0].open();
  ASSERT_TRUE(typed);
  // The merged value is the U64 column's 42, so the I64 column's value takes no part.
  EXPECT_EQ(read_rows(*typed, 1)[0].numbers, (std::vector<std::uint64_t>{42}));
}

TEST(ColumnarMerge, coercing_across_categories_is_refused) {
  std::vector<std::optional<TypedColumn>> columns;
  const std::vector<std::uint64_t> values = {1};
  // An I64 column holding the single value 1, built from u64 codes through a code mapping.
  Column<std::int64_t> col{ColumnIndex::full(),
                           std::make_shared<const MappedColumn<std::uint64_t, std::int64_t, CodeMapping<std::int64_t>>>(
                               std::make_shared<const VecColumn>(values))};
  columns.emplace_back(col);
  // Checks a group holding that one I64 column against Bool as the target type.
  auto r = check_column_group_type(ColumnType::Bool, columns);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(r.error().display(), "Cannot coerce column of type `I64` to `Bool`");
}

}  // namespace
}  // namespace sorvik
