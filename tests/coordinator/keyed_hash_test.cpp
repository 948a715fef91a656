// Keys an attacker aims at one bucket of an unkeyed table spread out under the keyed hash.
#include "coordinator/keyed_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace quintarel::coordinator {
namespace {

// Index-table keys: a receiver index of the sender's choosing in the upper half, the expected
// sender in the lower. Indexes that are multiples of the bucket count put every key in one bucket
// under an identity hash.
template <typename Hash>
std::size_t largestBucket(Hash hash) {
    constexpr std::uint32_t kSender = 7;
    constexpr std::size_t kKeys = 2048;
    std::unordered_map<std::uint64_t, int, Hash> table(0, hash);
    table.reserve(kKeys);
    const std::size_t buckets = table.bucket_count();
    for (std::size_t i = 0; i < kKeys; ++i) {
        const auto index = static_cast<std::uint64_t>((i * buckets) & 0xffffffffu);
        table.emplace(index << 32 | kSender, 0);
    }
    EXPECT_EQ(table.bucket_count(), buckets);
    std::size_t largest = 0;
    for (std::size_t bucket = 0; bucket < table.bucket_count(); ++bucket) {
        largest = std::max(largest, table.bucket_size(bucket));
    }
    return largest;
}

TEST(KeyedHash, AimedKeysSpreadOverTheBuckets) {
    ASSERT_GT(largestBucket(std::hash<std::uint64_t>{}), 1000u) << "the keys are aimed at one bucket";
    EXPECT_LT(largestBucket(KeyedHash{}), 16u);
}

TEST(KeyedHash, EachHashHasItsOwnKey) {
    const KeyedHash first;
    const KeyedHash second;
    int same = 0;
    for (std::uint64_t value = 0; value < 64; ++value) {
        same += first(value) == second(value) ? 1 : 0;
        EXPECT_EQ(first(value), first(value));
    }
    EXPECT_LT(same, 2);
}

}  // namespace
}  // namespace quintarel::coordinator
