/*
 * Holds shared objects under submission serials and checks that retiring a serial releases them,
 * and that emptied vectors are kept for reuse up to a limit.
 */
#include <gtest/gtest.h>

#include "graphics/vulkan/keep_alive.h"

namespace aerolith::graphics::vulkan {
namespace {

TEST(SubmissionKeepAlive, HoldsUntilTheSerialCompletesInclusive) {
  SubmissionKeepAlive keep;
  // A null pointer is not stored, so it leaves no entry behind.
  keep.Hold(5, std::shared_ptr<int>());
  EXPECT_TRUE(keep.empty());
  auto object = std::make_shared<int>(1);
  std::weak_ptr<int> watch = object;
  keep.Hold(5, std::move(object));
  keep.Retire(4);
  EXPECT_FALSE(watch.expired());
  keep.Retire(5);
  EXPECT_TRUE(watch.expired());
}

TEST(SubmissionKeepAlive, KeepsAtMostEightSpareVectorsAndReusesTheLastOne) {
  SubmissionKeepAlive keep;
  for (uint64_t s = 1; s <= 10; ++s) {
    // Serial s holds s objects, so a vector's capacity hints at which serial it served.
    for (uint64_t i = 0; i < s; ++i) keep.Hold(s, std::make_shared<int>(0));
  }
  keep.Retire(10);
  EXPECT_EQ(keep.spareCount(), 8u);
  const size_t capacity = keep.nextSpareCapacity();  // the vector of serial 8, the last one kept
  EXPECT_GE(capacity, 8u);
  // A new serial takes its vector from the spares: 8 become 7.
  keep.Hold(11, std::make_shared<int>(0));
  EXPECT_EQ(keep.spareCount(), 7u);
  EXPECT_EQ(keep.heldCount(11), 1u);
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
