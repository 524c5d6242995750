// FlatStringMap against std::map<std::string, std::string>: the same random
// operations on both must leave the same entries in the same order and give
// the same answers, including which value wins for a repeated key.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "util/flat_string_map.h"

namespace kavro {
namespace {

using StdMap = std::map<std::string, std::string>;

std::vector<std::pair<std::string, std::string>> entries(const FlatStringMap& m) { return {m.begin(), m.end()}; }
std::vector<std::pair<std::string, std::string>> entries(const StdMap& m) { return {m.begin(), m.end()}; }

TEST(FlatStringMap, BehavesLikeStdMap) {
  std::mt19937 rng(7);
  // Few keys, so operations often meet an existing one; "" and a prefix pair sort at the edges.
  const std::vector<std::string> keys = {"", "a", "ab", "b", "cid", "pcid", "tenant_id", "\xff"};
  auto key = [&] { return keys[rng() % keys.size()]; };
  for (int round = 0; round < 200; ++round) {
    // Built from a range with repeated keys: the first of each is kept.
    std::vector<std::pair<std::string, std::string>> init;
    for (int i = 0; i < static_cast<int>(rng() % 6); ++i) init.emplace_back(key(), std::to_string(i));
    FlatStringMap flat(init.begin(), init.end());
    StdMap ref(init.begin(), init.end());
    ASSERT_EQ(entries(flat), entries(ref));
    for (int step = 0; step < 30; ++step) {
      const std::string k = key(), v = std::to_string(round * 100 + step);
      switch (rng() % 7) {
        case 0: {
          auto a = flat.emplace(k, v);
          auto b = ref.emplace(k, v);
          ASSERT_EQ(a.second, b.second);
          ASSERT_EQ(a.first->second, b.first->second);
          break;
        }
        case 1:
          ASSERT_EQ(flat.try_emplace(k, v).second, ref.try_emplace(k, v).second);
          break;
        case 2:
          ASSERT_EQ(flat.insert_or_assign(k, v).second, ref.insert_or_assign(k, v).second);
          break;
        case 3:
          flat[k] += v;
          ref[k] += v;
          break;
        case 4:
          ASSERT_EQ(flat.erase(k), ref.erase(k));
          break;
        case 5: {
          auto a = flat.find(k);
          auto b = ref.find(k);
          ASSERT_EQ(a == flat.end(), b == ref.end());
          if (b != ref.end()) {
            ASSERT_EQ(a->second, b->second);
            flat.erase(a);
            ref.erase(b);
          }
          break;
        }
        default:
          ASSERT_EQ(flat.insert({k, v}).second, ref.insert({k, v}).second);
          break;
      }
      ASSERT_EQ(entries(flat), entries(ref));
      ASSERT_EQ(flat.contains(k), ref.contains(k));
      ASSERT_EQ(flat.size(), ref.size());
    }
    ASSERT_EQ(FlatStringMap(ref), flat);
  }
}

}  // namespace
}  // namespace kavro
