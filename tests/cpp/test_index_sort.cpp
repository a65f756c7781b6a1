// The ascending index sort: exact orders of ties, NaN keys, the empty case,
// a property check on random keys, and its work stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "brevane.h"
#include "heap_failure.h"

namespace {

// Sorts keys (positions 1..n) and returns index[1..n].
std::vector<std::uint32_t> SortedOrder(const std::vector<float>& keys) {
  std::vector<float> arr(1, 0.0f);
  arr.insert(arr.end(), keys.begin(), keys.end());
  std::vector<std::uint32_t> index(keys.size() + 1, 0);
  indexx(static_cast<std::uint32_t>(keys.size()), arr.data(), index.data());
  return std::vector<std::uint32_t>(index.begin() + 1, index.end());
}

std::string Describe(const std::vector<float>& keys) {
  std::string text = "keys";
  for (float k : keys) text += " " + std::to_string(k);
  return text;
}

struct Case {
  std::vector<float> keys;
  std::vector<std::uint32_t> index;
};

// The order of equal keys follows from the pivot choice, the comparison
// directions, the insertion threshold and the stack discipline.
TEST(IndexSortTest, GivesTheExactOrderIncludingTies) {
  const Case cases[] = {
      {{4}, {1}},
      {{2, 2}, {1, 2}},
      {{1, 1, 1, 1, 1, 1, 1}, {1, 2, 3, 4, 5, 6, 7}},
      {{1, 1, 1, 1, 1, 1, 1, 1}, {1, 6, 7, 4, 5, 2, 3, 8}},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 7, 9, 8, 5, 6, 2, 4, 3, 10}},
      {{3, 1, 2, 1, 3}, {2, 4, 3, 1, 5}},
      {{5, 3, 5, 1, 3, 5, 0, 3, 1, 5}, {7, 9, 4, 5, 2, 8, 1, 6, 3, 10}},
      {{8, 7, 6, 5, 4, 3, 2, 1}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {{0, 2, 0, 1, 2, 0, 0, 1, 0, 2, 0, 0}, {1, 7, 11, 9, 6, 3, 12, 8, 4, 2, 5, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.keys));
    EXPECT_EQ(SortedOrder(c.keys), c.index);
  }
}

// Insertion stops only at a key <= the one inserted; every comparison with a
// NaN is false, so a NaN already in place is moved up, and an inserted NaN
// passes every key below it.
TEST(IndexSortTest, InsertionMovesNanKeys) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {{nan, 3, 1, 2}, {3, 4, 2, 1}},
      {{2, 1, nan}, {3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.keys));
    EXPECT_EQ(SortedOrder(c.keys), c.index);
  }
}

TEST(IndexSortTest, NothingToSortTouchesNothing) {
  float arr[3] = {3.0f, 2.0f, 1.0f};
  std::uint32_t index[3] = {77, 88, 99};
  heap_failure::start_recording();
  indexx(0, arr, index);
  EXPECT_TRUE(heap_failure::stop_recording().empty());
  EXPECT_EQ(index[0], 77u);
  EXPECT_EQ(index[1], 88u);
  EXPECT_EQ(index[2], 99u);
  EXPECT_EQ(arr[0], 3.0f);
}

TEST(IndexSortTest, RandomKeysComeOutAscendingAsAPermutation) {
  std::mt19937 generator(20240611);
  const std::uint32_t sizes[] = {2, 7, 8, 9, 31, 100, 1000, 5000};
  for (std::uint32_t n : sizes) {
    for (int distinct : {3, 1000000}) {  // many ties, and almost none
      SCOPED_TRACE("n " + std::to_string(n) + ", values " + std::to_string(distinct));
      std::uniform_int_distribution<int> value(0, distinct - 1);
      std::vector<float> keys(n);
      for (float& k : keys) k = static_cast<float>(value(generator));
      const std::vector<float> original = keys;

      std::vector<float> arr(n + 1);
      std::copy(keys.begin(), keys.end(), arr.begin() + 1);
      std::vector<std::uint32_t> index(n + 1);
      indexx(n, arr.data(), index.data());

      EXPECT_TRUE(std::equal(original.begin(), original.end(), arr.begin() + 1));
      std::vector<std::uint32_t> seen(index.begin() + 1, index.end());
      std::sort(seen.begin(), seen.end());
      for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], i + 1);
      for (std::uint32_t i = 1; i < n; ++i) ASSERT_LE(arr[index[i]], arr[index[i + 1]]) << i;
    }
  }
}

TEST(IndexSortTest, AllocatesItsStackOncePerCall) {
  for (std::uint32_t n : {1u, 5u, 1000u}) {
    SCOPED_TRACE("n " + std::to_string(n));
    std::vector<float> arr(n + 1, 1.0f);
    std::vector<std::uint32_t> index(n + 1);
    heap_failure::start_recording();
    indexx(n, arr.data(), index.data());
    const std::vector<heap_failure::Request> requests = heap_failure::stop_recording();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].size, 50 * sizeof(int));
  }
}

void SortTwoWithoutHeap() {
  float arr[3] = {0, 2, 1};
  std::uint32_t index[3];
  heap_failure::fail_after(0);
  indexx(2, arr, index);
}

TEST(IndexSortDeathTest, StackAllocationFailureIsTold) {
  EXPECT_EXIT(SortTwoWithoutHeap(), ::testing::ExitedWithCode(1),
              "^Brevane run-time error\\.\\.\\.\nallocation failure in ivector\\(\\)\n"
              "\\.\\.\\.now exiting to system\\.\\.\\.\n$");
}

}  // namespace

#include "numeric/index_sort.h"

namespace {

// The library's own callers sort through index_sort(), which keeps its stack
// off the heap; it must order exactly as indexx() does, ties included.
TEST(IndexSortTest, InternalSortOrdersExactlyAsIndexx) {
  std::mt19937 random(5);
  for (std::uint32_t n : {1u, 2u, 7u, 8u, 10u, 33u, 500u}) {
    for (int distinct : {1, 3, 1000}) {
      std::vector<float> keys(n + 1);
      for (std::uint32_t i = 1; i <= n; ++i) keys[i] = static_cast<float>(random() % distinct);
      std::vector<std::uint32_t> expected(n + 1), actual(n + 1);
      indexx(n, keys.data(), expected.data());
      brevane::index_sort(n, keys.data(), actual.data());
      EXPECT_EQ(actual, expected) << "n " << n << ", distinct keys " << distinct;
    }
  }
}

}  // namespace
