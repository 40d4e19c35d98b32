#include "common/pointer_table.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace {

struct Rec {
  std::string key;
};
struct KeyOf {
  const std::string &operator()(const Rec &r) const { return r.key; }
};
struct GoodHash {
  std::size_t operator()(const std::string &k) const { return std::hash<std::string>{}(k); }
};
// Every key in one run, with the same tag: each lookup and erase must go
// by the keys themselves.
struct OneHash {
  std::size_t operator()(const std::string &) const { return 42; }
};
// Four hashes: runs of equal tags that lie in one another's way.
struct FewHashes {
  std::size_t operator()(const std::string &k) const { return std::hash<std::string>{}(k) % 4; }
};

// Insert, look up, refuse a second record of a key, erase some (the
// records behind them in their runs moved up) and add them back, with
// hashes that spread, that cluster and that are all equal; the table
// grows under the inserts.
template <class Hash>
void check_table(int n) {
  std::deque<Rec> recs;
  for (int i = 0; i < n; ++i) recs.push_back(Rec{"dev" + std::to_string(i) + ".tag"});
  vb::pointer_table<Rec, KeyOf, Hash> t;
  EXPECT_EQ(t.find(std::string("dev0.tag")), nullptr);
  EXPECT_FALSE(t.erase(std::string("dev0.tag"), &recs[0]));
  for (Rec &r : recs) ASSERT_EQ(t.insert(&r), &r);
  EXPECT_EQ(t.size(), recs.size());
  Rec twin{"dev3.tag"};
  EXPECT_EQ(t.insert(&twin), &recs[3]);
  EXPECT_EQ(t.size(), recs.size());
  EXPECT_FALSE(t.erase(std::string("dev3.tag"), &twin));  // not the one held
  EXPECT_FALSE(t.erase(std::string("dev4.tag"), &recs[3]));  // held under another key
  for (const Rec &r : recs) EXPECT_EQ(t.find(r.key), &r) << r.key;
  EXPECT_EQ(t.find(std::string("dev.tag")), nullptr);

  // Every third record out; the others found, the gone not.
  for (std::size_t i = 0; i < recs.size(); i += 3) ASSERT_TRUE(t.erase(recs[i].key, &recs[i])) << recs[i].key;
  for (std::size_t i = 0; i < recs.size(); ++i)
    EXPECT_EQ(t.find(recs[i].key), i % 3 == 0 ? nullptr : &recs[i]) << recs[i].key;
  EXPECT_FALSE(t.erase(recs[0].key, &recs[0]));
  EXPECT_EQ(t.size(), recs.size() - (recs.size() + 2) / 3);
  // Back in again.
  for (std::size_t i = 0; i < recs.size(); i += 3) ASSERT_EQ(t.insert(&recs[i]), &recs[i]);
  for (const Rec &r : recs) EXPECT_EQ(t.find(r.key), &r) << r.key;
  EXPECT_EQ(t.size(), recs.size());
}

TEST(PointerTable, FindsEraseAndGrowWhateverTheHashes) {
  check_table<GoodHash>(5000);
  check_table<FewHashes>(1500);
  check_table<OneHash>(400);
}

// The batch lookup's candidate is the first record of the key's tag in its
// run: with one hash for all, another key's record, which find_mixed then
// passes by.
TEST(PointerTable, CandidateMayBeAnotherKeysRecord) {
  std::vector<Rec> recs = {{"a"}, {"b"}};
  vb::pointer_table<Rec, KeyOf, OneHash> t;
  for (Rec &r : recs) t.insert(&r);
  const uint64_t m = t.mixed(OneHash{}("b"));
  EXPECT_EQ(t.candidate(m), &recs[0]);
  EXPECT_EQ(t.find_mixed(std::string("b"), m), &recs[1]);
  vb::pointer_table<Rec, KeyOf, GoodHash> empty;
  EXPECT_EQ(empty.candidate(empty.mixed(1)), nullptr);
}

}  // namespace
