#include "eval/regex_cache.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/forked_child.h"

namespace kavro::eval {
namespace {

RE2::Options quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

TEST(RegexCache, RepeatedPatternSharesOneCompiledObject) {
  RegexCache cache(8);
  auto a = cache.get("b+", quiet());
  auto b = cache.get(std::string("b+"), quiet());
  EXPECT_EQ(a.get(), b.get());
  EXPECT_TRUE(RE2::PartialMatch("abbc", *a));
  EXPECT_EQ(cache.size(), 1u);

  // The process-wide cache behaves the same way.
  EXPECT_EQ(RegexCache::shared().get("x[0-9]", quiet()).get(),
            RegexCache::shared().get("x[0-9]", quiet()).get());
}

TEST(RegexCache, InvalidPatternKeepsItsErrorWhenServedFromTheCache) {
  RegexCache cache(8);
  RE2 fresh("(", quiet());
  ASSERT_FALSE(fresh.ok());
  for (int i = 0; i < 2; ++i) {
    auto re = cache.get("(", quiet());
    EXPECT_FALSE(re->ok());
    EXPECT_EQ(re->error(), fresh.error());
    EXPECT_EQ(re->error_code(), fresh.error_code());
  }
  EXPECT_EQ(cache.size(), 1u);
}

TEST(RegexCache, OptionsDistinguishEntries) {
  RegexCache cache(16);
  RE2::Options insensitive = quiet();
  insensitive.set_case_sensitive(false);
  RE2::Options small = quiet();
  small.set_max_mem(1 << 20);
  RE2::Options latin1 = quiet();
  latin1.set_encoding(RE2::Options::EncodingLatin1);

  auto plain = cache.get("abc", quiet());
  auto folded = cache.get("abc", insensitive);
  EXPECT_NE(plain.get(), folded.get());
  EXPECT_FALSE(RE2::PartialMatch("xABCx", *plain));
  EXPECT_TRUE(RE2::PartialMatch("xABCx", *folded));
  EXPECT_NE(plain.get(), cache.get("abc", small).get());
  EXPECT_NE(plain.get(), cache.get("abc", latin1).get());
  EXPECT_NE(plain.get(), cache.get("abc", RE2::Options()).get());  // log_errors differs
  EXPECT_EQ(cache.size(), 5u);
  EXPECT_EQ(folded.get(), cache.get("abc", insensitive).get());
}

TEST(RegexCache, EntryBoundEvictsLeastRecentlyUsed) {
  RegexCache cache(3);
  auto a = cache.get("a", quiet());
  auto b = cache.get("b", quiet());
  cache.get("c", quiet());
  EXPECT_EQ(cache.get("a", quiet()).get(), a.get());  // "a" is now the most recent
  cache.get("d", quiet());                            // evicts "b"
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.get("a", quiet()).get(), a.get());
  auto b2 = cache.get("b", quiet());
  EXPECT_NE(b2.get(), b.get());  // recompiled; the evicted one is still usable
  EXPECT_TRUE(RE2::PartialMatch("xbx", *b));
  EXPECT_EQ(cache.size(), 3u);

  for (int i = 0; i < 50; ++i) cache.get("p" + std::to_string(i), quiet());
  EXPECT_EQ(cache.size(), 3u);
}

TEST(RegexCache, LongPatternsAreCompiledButNotKept) {
  RegexCache cache(8, /*max_pattern_bytes=*/16);
  const std::string at_limit(16, 'a');
  const std::string over(17, 'a');
  EXPECT_EQ(cache.get(at_limit, quiet()).get(), cache.get(at_limit, quiet()).get());
  auto first = cache.get(over, quiet());
  auto second = cache.get(over, quiet());
  EXPECT_TRUE(first->ok());
  EXPECT_TRUE(RE2::FullMatch(over, *first));
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(cache.size(), 1u);
}

// Threads share a handful of patterns through a cache smaller than that set,
// so lookups, inserts, evictions and matching on shared objects all overlap.
// Run under a sanitizer build to catch races the assertions cannot.
TEST(RegexCache, ConcurrentUseIsSafe) {
  RegexCache cache(4);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int n = (i + t) % 6;
        auto re = cache.get("^n" + std::to_string(n) + "$", quiet());
        const bool hit = RE2::FullMatch("n" + std::to_string(n), *re);
        const bool miss = RE2::FullMatch("n" + std::to_string(n + 1), *re);
        if (!re->ok() || !hit || miss) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.size(), 4u);
}

// A process forked while another thread is inside the shared cache (mostly
// compiling and inserting, so the lock is often held) still compiles and
// matches: the lock is held around fork(), never inherited held by a thread
// the child lacks. A cache already destroyed takes no part in later forks.
TEST(RegexCache, ForkedChildUsesTheCache) {
  if (testing::kForkWhileAllocatingUnsupported) GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
  {
    RegexCache gone(2);
    (void)gone.get("^gone$", quiet());
  }
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    for (int i = 0; !stop; ++i) (void)RegexCache::shared().get("^b" + std::to_string(i % 1000) + "$", quiet());
  });
  for (int round = 0; round < 100; ++round) {
    const auto exit_code = testing::run_in_forked_child([round] {
      auto re = RegexCache::shared().get("^c" + std::to_string(round) + "$", quiet());
      RegexCache own(2);
      auto mine = own.get("^d$", quiet());
      return re->ok() && RE2::FullMatch("c" + std::to_string(round), *re) && RE2::FullMatch("d", *mine);
    });
    EXPECT_EQ(exit_code, 0) << "round " << round << (exit_code ? "" : ": the child hung");
  }
  stop = true;
  busy.join();
}

}  // namespace
}  // namespace kavro::eval
