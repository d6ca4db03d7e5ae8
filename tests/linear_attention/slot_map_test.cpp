// The recurrent-state slot map and the pool size, through the C API.
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace slot_map_test {

namespace {

constexpr int32_t kSentinel = -7777;

struct SlotCase {
  int64_t seq, first, n, per_seq;
  std::vector<int32_t> want;  // entries written; the rest of the 8-entry array keeps the sentinel
};

TEST(SlotMap, ListsHeadThenOwnSlots) {
  const SlotCase cases[] = {
      {2, -1, 4, 4, {8, 9, 10, 11}},    // negative first: the sequence's own first slot
      {2, 10, 4, 4, {10, 8, 9, 11}},    // a head inside the range is not repeated
      {2, 3, 8, 4, {3, 8, 9, 10, 11}},  // a head outside: per_seq + 1 entries
      {2, 3, 3, 4, {3, 8, 9}},          // capped by n
      {2, 10, 1, 4, {10}},
      {2, -1, 1, 4, {8}},
      {2, 10, 0, 4, {}},
      {2, 10, -3, 4, {}},
      {5, -1, 4, 0, {0}},    // per_seq 0: the head only (5 x 0)
      {1, 12, 4, -2, {12}},  // negative per_seq: the head only
      {0, -1, 5, 1, {0}},
      {1, 12, 8, 4, {12, 4, 5, 6, 7}},  // the last slot of a 3 x 4 pool as the head
      {1, 0x100000005, 2, 4, {5, 4}},   // ids keep their low 32 bits
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seq << " " << c.first << " " << c.n << " " << c.per_seq);
    std::vector<int32_t> out(8, kSentinel);
    EXPECT_EQ(velkora_linear_state_slots(c.seq, c.first, c.n, c.per_seq, out.data()), out.data());
    std::vector<int32_t> want = c.want;
    want.resize(8, kSentinel);
    EXPECT_EQ(out, want);
  }
  // Nothing is written, so no array is needed.
  EXPECT_EQ(velkora_linear_state_slots(2, 10, 0, 4, nullptr), nullptr);
}

TEST(SlotMap, PoolSize) {
  int64_t slots = -1, usable = -1;
  velkora_linear_state_pool(4, 3, &slots, &usable);
  EXPECT_EQ(slots, 13);
  EXPECT_EQ(usable, 12);
  slots = usable = -1;
  velkora_linear_state_pool(4, 3, &slots, nullptr);
  EXPECT_EQ(slots, 13);
  velkora_linear_state_pool(3, 4, nullptr, &usable);
  EXPECT_EQ(usable, 12);
  velkora_linear_state_pool(3, 4, nullptr, nullptr);
  velkora_linear_state_pool(0, 5, &slots, &usable);
  EXPECT_EQ(slots, 1);
  EXPECT_EQ(usable, 0);
}

}  // namespace

}  // namespace slot_map_test
