/*
 * Tests the reader that splits a request body into length-prefixed messages, where each message is
 * a flag byte, a four-byte big-endian length and then that many bytes. The run helper feeds chunks
 * to one RequestReader and collects messages until read() fails. When no error came, it asks
 * finish() for the status of how the body ended, then calls drop(), after which the FrameBudget
 * must be back to zero. The cases cover arbitrary cuts of the same bytes, bad flags, over-limit
 * lengths and bodies that end early. They also cover readers sharing one FrameBudget,
 * BudgetAccount and MemoryBudget: each is charged at its message's prefix, and is either refused
 * or made to wait until try_admit() succeeds.
 */
#include "core/src/grpc/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel::core::rpc {
namespace {

// The 5-byte prefix: a flag and a big-endian length.
std::string prefix(std::uint8_t flag, std::uint32_t length) {
  // Each shift is cast to char, which keeps only its low byte, so a length of 3 gives the bytes 00
  // 00 00 03 after the flag, and 0xFFFFFFFF gives four 0xFF bytes.
  return {static_cast<char>(flag), static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

std::string frame(std::string_view message) {
  // Builds a frame with flag 0. For example, frame("abc") is 8 bytes (00, then 00 00 00 03, then
  // 'a' 'b' 'c'), and frame("") is only the 5-byte prefix with a length of 0.
  return prefix(0, static_cast<std::uint32_t>(message.size())) + std::string(message);
}

// An Outcome never has both error and finish set, because finish() is called only when no read()
// failed.
struct Outcome {
  std::vector<std::string> messages;
  std::optional<RpcStatus> error;   // from read()
  std::optional<RpcStatus> finish;  // at the end of the body, when no error came first
};

// Feeds the chunks in order, as the session hands them over.
Outcome run(const std::vector<std::string>& chunks, std::size_t limit = 16) {
  // The 1024-byte budget, with no account behind it, is far above the 16-byte message limit, so in
  // these cases only the limit decides a refusal.
  FrameBudget budget(1024);
  RequestReader reader(limit, budget);
  Outcome out;
  for (const std::string& chunk : chunks) {
    // read() narrows this span past the bytes it took, so the inner loop runs until the chunk is
    // used up.
    std::span<const std::uint8_t> input(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
    // The loop stops at the first error because a failed reader takes no more bytes; looping on a
    // non-empty span would then never end.
    while (!input.empty() && !out.error) {
      // The result is either an error or an optional that stays empty until a whole message has
      // arrived.
      auto message = reader.read(input);
      if (!message) {
        out.error = message.error();
        EXPECT_TRUE(reader.failed());
      } else if (*message) {
        out.messages.push_back(std::move(**message));
      }
    }
  }
  // finish() gives nullopt for a body that ended cleanly, or a status for a body with no message
  // or one cut off inside a frame.
  if (!out.error) out.finish = reader.finish();
  reader.drop();
  // drop() must release whatever the reader still charges, including a message cut short, so every
  // case ends with nothing held.
  EXPECT_EQ(budget.held(), 0u);
  return out;
}

RpcStatus internal(std::string text) { return {code::kInternal, std::move(text), {}}; }

// Every cut of the same bytes must give the same messages. The string two is 13 bytes, 8 for "abc"
// and 5 for the empty frame, so a cut at 2 splits the first prefix and a cut at 6 falls one byte
// into "abc".
TEST(RequestReader, reads_frames_however_the_bytes_are_cut) {
  const std::string two = frame("abc") + frame("");
  std::vector<std::string> byte_by_byte;
  for (char c : two) byte_by_byte.emplace_back(1, c);
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> messages;
  } cases[] = {
      {"one chunk", {frame("abc")}, {"abc"}},
      {"empty message", {frame("")}, {""}},
      {"two frames in one chunk", {two}, {"abc", ""}},
      {"byte by byte", byte_by_byte, {"abc", ""}},
      {"cut inside the prefix", {two.substr(0, 2), two.substr(2)}, {"abc", ""}},
      {"cut inside the message", {two.substr(0, 6), two.substr(6)}, {"abc", ""}},
      {"length at the limit", {frame(std::string(16, 'x'))}, {std::string(16, 'x')}},
  };
  for (const auto& c : cases) {
    const Outcome out = run(c.chunks);
    EXPECT_EQ(out.messages, c.messages) << c.name;
    EXPECT_FALSE(out.error) << c.name;
    EXPECT_EQ(out.finish, std::nullopt) << c.name;
  }
}

// A bad flag or an over-limit length fails read() as soon as its 5-byte prefix is complete, before
// any message bytes arrive. A body with no message, or one that ends mid-prefix or mid-message, is
// caught only by finish().
TEST(RequestReader, ends_the_call_with_the_status_of_a_bad_body) {
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<RpcStatus> error;
    std::optional<RpcStatus> finish;
  } cases[] = {
      {"compressed flag",
       {prefix(1, 3) + "abc"},
       internal("protocol error: received message with compressed-flag but no grpc-encoding was "
                "specified"),
       std::nullopt},
      {"unknown flag",
       {prefix(2, 3) + "abc"},
       internal("protocol error: received message with invalid compression flag: 2 (valid flags "
                "are 0 and 1), while sending request"),
       std::nullopt},
      {"length over the limit, before its bytes",
       {prefix(0, 17)},
       RpcStatus{code::kOutOfRange,
                 "Error, decoded message length too large: found 17 bytes, the limit is: 16 bytes",
                 {}},
       std::nullopt},
      {"largest length", {prefix(0, 0xFFFFFFFF)},
       RpcStatus{code::kOutOfRange,
                 "Error, decoded message length too large: found 4294967295 bytes, the limit is: "
                 "16 bytes",
                 {}},
       std::nullopt},
      {"no message at all", {}, std::nullopt, internal("Missing request message.")},
      {"ends inside a prefix", {frame("a"), prefix(0, 3).substr(0, 4)}, std::nullopt,
       internal("Unexpected EOF decoding stream.")},
      {"ends inside a message", {prefix(0, 3) + "ab"}, std::nullopt,
       internal("Unexpected EOF decoding stream.")},
  };
  for (const auto& c : cases) {
    const Outcome out = run(c.chunks);
    EXPECT_EQ(out.error, c.error) << c.name;
    EXPECT_EQ(out.finish, c.finish) << c.name;
  }
}

// After prefix(7, 1) is refused, a further read() succeeds with no message rather than decoding
// the valid frame that follows.
TEST(RequestReader, takes_nothing_after_an_error) {
  FrameBudget budget(1024);
  RequestReader reader(16, budget);
  const std::string bytes = prefix(7, 1) + frame("abc");
  std::span<const std::uint8_t> input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  ASSERT_FALSE(reader.read(input));
  // Of the 13 bytes, only the 5-byte bad prefix is taken; the 8 bytes left are the next frame,
  // untouched.
  EXPECT_EQ(input.size(), bytes.size() - 5);
  auto again = reader.read(input);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
}

// A message is charged in full as soon as its prefix arrives, to the
// connection and to the server; one that does not fit ends its call before
// any of its bytes are held, and the others go on.
TEST(RequestReader, charges_each_message_in_full_from_its_prefix) {
  // The server allows 64 MiB while the connection's FrameBudget allows 16 bytes, so refusals here
  // come from the connection budget.
  MemoryBudget server(64u << 20);
  BudgetAccount account(server);
  // The FrameBudget charges through the account to the server, which is why all three counters in
  // the loop move together.
  FrameBudget budget(16, &account);
  RequestReader first(64, budget);
  RequestReader second(64, budget);
  RequestReader third(64, budget);
  const RpcStatus no_room{code::kResourceExhausted,
                          "Server out of memory for requests: a message of 1 bytes cannot be held "
                          "now, try again later",
                          {}};
  // The steps share state and must run in order. First's prefix of 10 holds 10, and second's 6
  // makes 16. Third's 1 would make 17, so it is refused. Second's completion returns 6, leaving
  // 10, and dropping first returns the last 10.
  const struct {
    const char* name;
    RequestReader* reader;
    std::string bytes;  // empty: drop the call
    std::optional<std::string> message;
    std::optional<RpcStatus> error;
    std::size_t held;  // afterwards, by the connection and by the server alike
  } steps[] = {
      {"a partial message holds its whole length", &first, prefix(0, 10) + "ab", std::nullopt,
       std::nullopt, 10},
      {"a second one fills the budget", &second, prefix(0, 6), std::nullopt, std::nullopt, 16},
      {"a third does not fit: refused at its prefix", &third, prefix(0, 1) + "x", std::nullopt, no_room,
       16},
      {"the second completes and frees its share", &second, "abcdef", "abcdef", std::nullopt, 10},
      {"dropping the first frees the rest", &first, "", std::nullopt, std::nullopt, 0},
  };
  for (const auto& s : steps) {
    if (s.bytes.empty()) {
      s.reader->drop();
    } else {
      std::span<const std::uint8_t> input(reinterpret_cast<const std::uint8_t*>(s.bytes.data()),
                                          s.bytes.size());
      auto got = s.reader->read(input);
      if (s.error) {
        // A refused step must fail read() with exactly the resource-exhausted status, not just any
        // error.
        ASSERT_FALSE(got) << s.name;
        EXPECT_EQ(got.error(), *s.error) << s.name;
      } else {
        ASSERT_TRUE(got) << s.name;
        EXPECT_EQ(*got, s.message) << s.name;
      }
    }
    EXPECT_EQ(budget.held(), s.held) << s.name;
    EXPECT_EQ(account.held(), s.held) << s.name;
    EXPECT_EQ(server.used(), s.held) << s.name;
  }
}

// A reader that waits for room stops at the prefix of a message that does
// not fit now, takes nothing more until admitted, and refuses only a
// message that could never fit.
TEST(RequestReader, waits_at_the_prefix_of_a_message_that_fits_only_later) {
  MemoryBudget server(64u << 20);
  BudgetAccount account(server);
  FrameBudget budget(16, &account);
  // With wait_for_room, a message too large for the room left makes the reader stop at its prefix
  // instead of failing.
  RequestReader first(64, budget, /*wait_for_room=*/true);
  RequestReader second(64, budget, /*wait_for_room=*/true);
  // Reads one chunk and reports through left how many of its bytes the reader did not take.
  auto read = [](RequestReader& reader, const std::string& bytes, std::size_t& left) {
    std::span<const std::uint8_t> input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto got = reader.read(input);
    left = input.size();
    return got;
  };
  std::size_t left = 0;
  ASSERT_EQ(*read(first, prefix(0, 12) + "abc", left), std::nullopt);
  // First holds 12 of the 16 bytes, so second's 8-byte message cannot be charged yet; only its
  // 5-byte prefix is taken and the reader waits.
  const auto waits = read(second, prefix(0, 8) + "wxyz", left);
  ASSERT_TRUE(waits);
  EXPECT_EQ(*waits, std::nullopt);
  EXPECT_TRUE(second.waiting());
  EXPECT_EQ(left, 4u);  // its bytes stay with the caller
  // Admission fails while first still holds 12 bytes, and the waiting reader charges nothing in
  // the meantime.
  EXPECT_FALSE(second.try_admit());
  EXPECT_EQ(budget.held(), 12u);

  // Completing first's 12-byte message releases its charge, so second's 8 bytes now fit.
  ASSERT_EQ(*read(first, "defghijkl", left), std::optional<std::string>("abcdefghijkl"));
  ASSERT_TRUE(second.try_admit());
  EXPECT_FALSE(second.waiting());
  EXPECT_EQ(budget.held(), 8u);
  // The chunk starts again with wxyz because those four bytes were left with the caller while
  // second waited.
  ASSERT_EQ(*read(second, "wxyz5678", left), std::optional<std::string>("wxyz5678"));
  EXPECT_EQ(server.used(), 0u);

  // Over the connection's whole budget: refused at once.
  const auto never = read(first, prefix(0, 17), left);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().code, code::kResourceExhausted);
  EXPECT_FALSE(first.waiting());
}

}  // namespace
}  // namespace orvel::core::rpc
