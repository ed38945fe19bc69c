// Shared in-flight fetches on io_contexts of their own, driven step by
// step from the test thread; no network.
#include "core/src/api/shared_fetch.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <optional>
#include <string>

#include "core/src/runtime/event.h"

namespace orvel::core::testing {
namespace {

using Table = api::InflightFetches<int, std::string>;
using Value = Table::Value;
using Outcome = std::optional<base::Result<Value>>;

// One fetch that ends when the test says so, with the result it set.
struct Gate {
  OneShotEvent release;
  base::Result<Value> result = std::make_shared<const std::string>("page");
  int starts = 0;
};

asio::awaitable<base::Result<Value>> gated_fetch(Gate& gate) {
  ++gate.starts;
  co_await gate.release.wait();
  co_return gate.result;
}

asio::awaitable<void> call(Table& table, asio::any_io_executor fetch_executor, int key, Gate& gate, Outcome& out) {
  auto recheck = [] { return Value(); };
  auto start = [&gate] { return gated_fetch(gate); };
  out = co_await table.run(fetch_executor, key, recheck, start);
}

// Runs what is ready; a context that ran out of work needs a restart first.
void step(asio::io_context& io) {
  io.restart();
  io.poll();
}

base::Error three_levels() {
  return base::Error("连接超时", base::ErrorKind::kTimeout).context("Request failed after 3 retries").context("网络请求异常：\n已重试 3 次仍失败");
}

TEST(ReduceSharedError, keeps_top_and_root_and_every_kind) {
  const struct {
    base::Error shared;
    std::vector<std::string> chain;
  } cases[] = {
      {base::Error("only", base::ErrorKind::kNetwork), {"only"}},
      {base::Error("same").context("same"), {"same"}},
      {base::Error("").context("top"), {"top"}},
      {base::Error("root").context("top"), {"top", "root"}},
      {three_levels(), {"网络请求异常：\n已重试 3 次仍失败", "连接超时"}},
      {base::Error("root").context("middle").context("top"), {"top", "root"}},
  };
  for (const auto& c : cases) {
    const base::Error reduced = api::reduce_shared_error(c.shared);
    std::vector<std::string> got;
    for (const auto& e : reduced.chain()) got.push_back(e.message);
    EXPECT_EQ(got, c.chain) << c.shared.chain_text();
    for (auto kind : {base::ErrorKind::kTimeout, base::ErrorKind::kNetwork, base::ErrorKind::kNotFound}) {
      EXPECT_EQ(reduced.has_kind(kind), c.shared.has_kind(kind)) << c.shared.chain_text();
    }
  }
}

TEST(InflightFetches, callers_of_one_key_share_one_fetch_and_other_keys_do_not) {
  Table table;
  asio::io_context io;
  Gate first, second, other;
  Outcome a, b, c;
  asio::co_spawn(io, call(table, io.get_executor(), 1, first, a), asio::detached);
  step(io);
  asio::co_spawn(io, call(table, io.get_executor(), 1, second, b), asio::detached);
  asio::co_spawn(io, call(table, io.get_executor(), 2, other, c), asio::detached);
  step(io);
  EXPECT_EQ(first.starts, 1);
  EXPECT_EQ(second.starts, 0);
  EXPECT_EQ(other.starts, 1);
  EXPECT_EQ(table.running(), 2u);
  first.release.set();
  other.release.set();
  step(io);
  ASSERT_TRUE(a && *a && b && *b && c && *c);
  EXPECT_EQ(a->value(), b->value());  // the one shared value
  EXPECT_EQ(*a->value(), "page");
  EXPECT_EQ(table.running(), 0u);
}

// The caller that started a fetch never comes back for it (its context is
// never run again): the fetch still completes, removes its entry and
// wakes the joiner; the failure reaches the joiner with its kind and is
// not handed to a later caller, which starts afresh.
TEST(InflightFetches, a_fetch_removes_its_entry_without_the_caller_that_started_it) {
  Table table;
  Gate failing, joiner_gate, later;
  failing.result = std::unexpected(three_levels());
  Outcome owner_out, joiner_out, later_out;
  asio::io_context io;
  {
    asio::io_context abandoned;
    asio::co_spawn(abandoned, call(table, io.get_executor(), 7, failing, owner_out), asio::detached);
    step(abandoned);  // the owner now waits; its fetch is queued on io
    step(io);
    ASSERT_EQ(failing.starts, 1);
    asio::co_spawn(io, call(table, io.get_executor(), 7, joiner_gate, joiner_out), asio::detached);
    step(io);
    EXPECT_EQ(joiner_gate.starts, 0);

    failing.release.set();
    step(io);
    EXPECT_EQ(table.running(), 0u);
    ASSERT_TRUE(joiner_out && !*joiner_out);
    EXPECT_EQ(joiner_out->error().message(), "网络请求异常：\n已重试 3 次仍失败");
    EXPECT_TRUE(joiner_out->error().is_timeout());
    EXPECT_FALSE(owner_out.has_value());

    asio::co_spawn(io, call(table, io.get_executor(), 7, later, later_out), asio::detached);
    step(io);
    EXPECT_EQ(later.starts, 1);
    later.release.set();
    step(io);
    ASSERT_TRUE(later_out && *later_out);
  }  // the abandoned owner goes with its context, never resumed
  EXPECT_FALSE(owner_out.has_value());
}

TEST(InflightFetches, the_owner_gets_the_reduced_error_and_a_last_joiner_the_whole_one) {
  Table table;
  Gate failing, joiner_gate;
  failing.result = std::unexpected(three_levels());
  Outcome owner_out, joiner_out;
  asio::io_context io, owner_io;
  asio::co_spawn(owner_io, call(table, io.get_executor(), 3, failing, owner_out), asio::detached);
  step(owner_io);
  step(io);
  asio::co_spawn(io, call(table, io.get_executor(), 3, joiner_gate, joiner_out), asio::detached);
  step(io);
  failing.release.set();
  io.restart();
  io.run_one();  // the fetch completes; the joiner's wake-up is queued
  step(owner_io);  // the owner takes its result first
  step(io);
  ASSERT_TRUE(owner_out && !*owner_out);
  EXPECT_EQ(owner_out->error().chain().size(), 2u);
  EXPECT_TRUE(owner_out->error().is_timeout());
  ASSERT_TRUE(joiner_out && !*joiner_out);
  EXPECT_EQ(joiner_out->error(), three_levels());
}

asio::awaitable<void> call_with_recheck(Table& table, asio::any_io_executor ex, const Value& found, Gate& gate,
                                        Outcome& out) {
  auto recheck = [&found] { return found; };
  auto start = [&gate] { return gated_fetch(gate); };
  out = co_await table.run(ex, 1, recheck, start);
}

TEST(InflightFetches, a_value_found_on_the_recheck_starts_no_fetch) {
  Table table;
  asio::io_context io;
  Gate gate;
  Outcome out;
  auto found = std::make_shared<const std::string>("cached meanwhile");
  asio::co_spawn(io, call_with_recheck(table, io.get_executor(), found, gate, out), asio::detached);
  step(io);
  EXPECT_EQ(gate.starts, 0);
  EXPECT_EQ(table.running(), 0u);
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(out->value(), found);
}

}  // namespace
}  // namespace orvel::core::testing
