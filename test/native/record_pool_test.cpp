// The record pool and its set of blocks, against plain references: what owns()
// says for every address near a record, free-list reuse, blocks given back,
// and the set's deletion, which must never break another member's probe run.
#include "binding/record_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace {

using vantri_node::binding::AddressSet;
using vantri_node::binding::RecordPool;

template <std::size_t N>
struct Record {
  unsigned char bytes[N];
};

// Addresses spaced like blocks (the set holds block addresses), so that many
// share low bits and the probe runs get long.
const void* address(std::uint64_t k) { return reinterpret_cast<const void*>((k + 1) * RecordPool::kBlockSize); }

TEST(AddressSet, AgreesWithAReferenceSetThroughInsertsAndErasesInEveryOrder) {
  struct Case {
    const char* name;
    std::uint64_t keys;
    unsigned seed;
  };
  const Case cases[] = {{"a few", 5, 1}, {"one growth", 40, 2}, {"several growths", 3000, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(c.seed);
    AddressSet set;
    std::set<const void*> reference;
    std::vector<std::uint64_t> keys(c.keys);
    for (std::uint64_t k = 0; k < c.keys; ++k) keys[k] = k;
    for (int pass = 0; pass < 3; ++pass) {
      std::shuffle(keys.begin(), keys.end(), rng);
      for (std::uint64_t k : keys) {
        if (reference.count(address(k)) != 0) continue;
        set.insert(address(k));
        reference.insert(address(k));
      }
      std::shuffle(keys.begin(), keys.end(), rng);
      // Erase about two thirds, checking every key after each erase.
      for (std::size_t i = 0; i < keys.size() * 2 / 3; ++i) {
        set.erase(address(keys[i]));
        reference.erase(address(keys[i]));
        if (c.keys <= 40) {
          for (std::uint64_t k = 0; k < c.keys; ++k) {
            ASSERT_EQ(set.contains(address(k)), reference.count(address(k)) == 1) << "key " << k;
          }
        }
      }
      ASSERT_EQ(set.size(), reference.size());
      for (std::uint64_t k = 0; k < c.keys; ++k) {
        ASSERT_EQ(set.contains(address(k)), reference.count(address(k)) == 1) << "key " << k;
      }
    }
    set.erase(address(c.keys + 7));  // not a member: nothing changes
    EXPECT_EQ(set.size(), reference.size());
    EXPECT_FALSE(set.contains(nullptr));
  }
}

TEST(RecordPool, OwnsExactlyTheStartsOfLiveRecords) {
  RecordPool pool;
  std::vector<Record<24>*> live;
  for (int i = 0; i < 1500; ++i) live.push_back(pool.make<Record<24>>());  // several blocks of 32-byte slots
  EXPECT_EQ(pool.live(), live.size());
  for (Record<24>* r : live) {
    const auto* p = reinterpret_cast<const unsigned char*>(r);
    ASSERT_TRUE(pool.owns(p));
    for (int off : {1, 8, 16, 31}) ASSERT_FALSE(pool.owns(p + off)) << "offset " << off;
  }
  // Freed slots, memory that is no block of the pool, and odd values.
  for (std::size_t i = 0; i < live.size(); i += 2) pool.release(live[i]);
  for (std::size_t i = 0; i < live.size(); ++i) ASSERT_EQ(pool.owns(live[i]), i % 2 == 1) << "record " << i;
  int on_stack = 0;
  std::vector<unsigned char> heap(64);
  EXPECT_FALSE(pool.owns(&on_stack));
  EXPECT_FALSE(pool.owns(heap.data()));
  EXPECT_FALSE(pool.owns(nullptr));
  EXPECT_FALSE(pool.owns(reinterpret_cast<const void*>(std::uintptr_t{1})));
  for (std::size_t i = 1; i < live.size(); i += 2) pool.release(live[i]);
  EXPECT_EQ(pool.live(), 0u);
}

TEST(RecordPool, ReusesFreedSlotsAndKeepsSizeClassesApart) {
  RecordPool pool;
  auto* a = pool.make<Record<24>>();
  auto* b = pool.make<Record<24>>();
  auto* big = pool.make<Record<200>>();
  EXPECT_NE(reinterpret_cast<std::uintptr_t>(a) / RecordPool::kBlockSize,
            reinterpret_cast<std::uintptr_t>(big) / RecordPool::kBlockSize)
      << "each size class has blocks of its own";
  pool.release(a);
  EXPECT_FALSE(pool.owns(a));
  auto* again = pool.make<Record<24>>();
  EXPECT_EQ(static_cast<void*>(again), static_cast<void*>(a)) << "the freed slot comes back first";
  EXPECT_TRUE(pool.owns(again));
  EXPECT_TRUE(pool.owns(b));
  EXPECT_TRUE(pool.owns(big));
  pool.release(again);
  pool.release(b);
  pool.release(big);
  EXPECT_EQ(pool.live(), 0u);
}

TEST(RecordPool, GivesEmptiedBlocksBackButTheLastOneWithRoom) {
  RecordPool pool;
  // Fill well past one block, then free everything: every address of a freed
  // block stops being owned, and making one record again works.
  std::vector<Record<1000>*> records;
  for (int i = 0; i < 64; ++i) records.push_back(pool.make<Record<1000>>());
  std::set<std::uintptr_t> blocks;
  for (auto* r : records) blocks.insert(reinterpret_cast<std::uintptr_t>(r) & ~std::uintptr_t{RecordPool::kBlockSize - 1});
  ASSERT_GT(blocks.size(), 2u);
  for (auto* r : records) pool.release(r);
  EXPECT_EQ(pool.live(), 0u);
  for (auto* r : records) EXPECT_FALSE(pool.owns(r));
  // A make-and-drop loop stays within the block that was kept.
  std::set<void*> seen;
  for (int i = 0; i < 100; ++i) {
    auto* r = pool.make<Record<1000>>();
    seen.insert(r);
    EXPECT_TRUE(pool.owns(r));
    pool.release(r);
  }
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
