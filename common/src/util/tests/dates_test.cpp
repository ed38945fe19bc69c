/*
 * Tests format_date on concurrent first use of the zone database, on instants with offsets shown
 * at +08:00, on zone names and offset annotations across clock changes, and on texts that must
 * give kUnknownTime. Each expected value is the instant plus eight hours; for example, 04:00:00Z
 * shows as 12:00:00.
 */
#include "common/src/util/dates.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace orvel::common {
namespace {

const std::string kUnknown(kUnknownTime);

// First in this file, so that the threads race to load the zone database.
TEST(FormatDate, concurrent_first_use_of_the_zone_database) {
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Each thread writes only its own slot of got, and all threads are joined before the results
    // are read. Paris is at +01:00 in January, so midnight there is 23:00Z, shown as 07:00.
    threads.emplace_back([&, i] { got[i] = format_date("2024-01-01T00:00:00[Europe/Paris]"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "2024-01-01 07:00:00");
}

TEST(FormatDate, shows_the_instant_at_plus_eight) {
  // At the extremes, 9999-12-31T23:59:59-23:59 is 10000-01-01T23:58:59Z, shown as 10000-01-02
  // 07:58:59. In the other direction, 0000-01-01T00:00:00+23:59 lands in year -1, which prints
  // with its sign as -0001.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-06-01T12:00:00+08:00", "2024-06-01 12:00:00"},
      {"2024-06-01T04:00:00Z", "2024-06-01 12:00:00"},
      {" \t2024-06-01T04:00:00z\u3000\n", "2024-06-01 12:00:00"},
      {"2024-06-01 04:00:00Z", "2024-06-01 12:00:00"},
      {"2024-06-01t04:00:00.987654321987Z", "2024-06-01 12:00:00"},
      {"2024-06-01T23:30:00Z", "2024-06-02 07:30:00"},
      {"2024-12-31T16:00:00Z", "2025-01-01 00:00:00"},
      {"2024-06-01T12:00:00-05:00", "2024-06-02 01:00:00"},
      {"2024-06-01T12:00:00-00:00", "2024-06-01 20:00:00"},
      {"2024-02-29T00:00:00Z", "2024-02-29 08:00:00"},
      {"2024-06-01T12:00:60Z", "2024-06-01 20:00:59"},  // a leap second reads as :59
      {"1969-12-31T15:59:59Z", "1969-12-31 23:59:59"},
      {"9999-12-31T23:59:59-23:59", "10000-01-02 07:58:59"},
      {"0000-01-01T00:00:00+23:59", "-0001-12-31 08:01:00"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(format_date(in), want) << in;
}

// "../../etc/passwd" is refused by the zone-name rule before any database lookup.
// "Mars/Olympus_Mons" passes that rule, but the lookup throws, which also gives kUnknownTime.
TEST(FormatDate, zoned_date_times) {
  // New York at its clock changes: 02:30 on 2024-03-10 is skipped, so it is read at -05:00, giving
  // 07:30Z and 15:30 shown. 01:30 on 2024-11-03 repeats, and the earlier -04:00 gives 05:30Z and
  // 13:30, while an explicit -05:00 picks 06:30Z and 14:30.
  const std::pair<const char*, std::string> cases[] = {
      {"2024-06-01T12:00:00[Asia/Shanghai]", "2024-06-01 12:00:00"},
      {"2024-06-01T00:00:00[America/New_York]", "2024-06-01 12:00:00"},  // summer time, -04:00
      {"2024-01-01T00:00:00[America/New_York]", "2024-01-01 13:00:00"},  // winter time, -05:00
      {"2024-06-01T00:00:00-04:00[America/New_York]", "2024-06-01 12:00:00"},
      {"2024-06-01T00:00:00-05:00[America/New_York]", kUnknown},  // not New York's offset then
      {"2024-06-01T04:00:00Z[America/New_York]", "2024-06-01 12:00:00"},
      {"2024-06-01T12:00:00[+08:00]", "2024-06-01 12:00:00"},
      {"2024-06-01T12:00:00[-01:30]", "2024-06-01 21:30:00"},
      {"2024-06-01T12:00:00+01:00[-01:30]", kUnknown},
      {"2024-06-01T12:00:00+08:00[!Asia/Shanghai][u-ca=iso8601]", "2024-06-01 12:00:00"},
      {"2024-06-01T12:00:00[Asia/Shanghai][x-note=abc-1]", "2024-06-01 12:00:00"},
      {"2024-06-01T12:00:00[Asia/Shanghai][!x-note=abc]", kUnknown},  // unknown and critical
      {"2024-06-01T12:00:00[Asia/Shanghai][bad]", kUnknown},
      {"2024-06-01T12:00:00[Mars/Olympus_Mons]", kUnknown},
      {"2024-06-01T12:00:00[../../etc/passwd]", kUnknown},
      {"2024-06-01T12:00:00[]", kUnknown},
      {"2024-06-01T12:00:00[Asia/Shanghai", kUnknown},
      {"2024-06-01T12:00:00[Asia/Shanghai]x", kUnknown},
      // 02:30 does not exist that night: read with the offset before the change (-05:00).
      {"2024-03-10T02:30:00[America/New_York]", "2024-03-10 15:30:00"},
      // 01:30 happens twice: the earlier one (-04:00).
      {"2024-11-03T01:30:00[America/New_York]", "2024-11-03 13:30:00"},
      {"2024-11-03T01:30:00-05:00[America/New_York]", "2024-11-03 14:30:00"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(format_date(in), want) << in;
}

TEST(FormatDate, unreadable_texts) {
  // "Z[u-ca=iso8601]" fails because the first bracket must hold a zone, and "u-ca=iso8601" is not
  // a zone name. Full-width digits fail the digit reads, and a trailing 0xFF byte fails the UTF-8
  // check before any parsing.
  const char* cases[] = {
      "",
      "   ",
      "\u3000",
      "hello",
      "2024-06-01",
      "2024-06-01T12:00:00",
      "2024-06-01T12:00Z",
      "2024-06-01T12:00:00+0800",
      "2024-06-01T12:00:00+08",
      "2024-06-01T12:00:00+24:00",
      "2024-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-06-01T24:00:00Z",
      "2024-06-01T12:60:00Z",
      "2024-06-01T12:00:00.Z",
      "2024-06-01T12:00:00Z ok",
      "2024-06-01T12:00:00ZZ",
      "24-06-01T12:00:00Z",
      "2024-06-01T12:00:00Z[u-ca=iso8601]",
      "２０２４-06-01T12:00:00Z",
      "2024-06-01T04:00:00Z\xff",
  };
  for (const char* in : cases) EXPECT_EQ(format_date(in), kUnknown) << in;
}

}  // namespace
}  // namespace orvel::common
