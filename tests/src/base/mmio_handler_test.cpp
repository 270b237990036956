/*
 * Checks which device address ranges a handler accepts, how loads and stores find their range, and
 * how the process-wide handler is swapped and restored.
 */
#include "base/mmio_handler.h"

#include <gtest/gtest.h>

namespace {

// Returns whatever its context points to and ignores the address, so the value loaded tells which
// registration answered: 1 or 2.
uint32_t ReadConstant(void* value, uint32_t) { return *static_cast<uint32_t*>(value); }
void Drop(void*, uint32_t, uint32_t) {}

TEST(MMIOHandler, RegistersOnlyRangesInsideTheDeviceRangeThatOverlapNothing) {
  ziv::MMIOHandler handler;
  uint32_t gpu = 1, xma = 2;
  EXPECT_TRUE(handler.RegisterRange(0x7FC80000, 0x10000, &gpu, ReadConstant, Drop));
  EXPECT_TRUE(handler.RegisterRange(0x7FEA0000, 0x10000, &xma, ReadConstant, Drop));
  EXPECT_FALSE(handler.RegisterRange(0x7FC8F000, 0x2000, &gpu, ReadConstant, Drop));  // overlaps the first
  EXPECT_FALSE(handler.RegisterRange(0x7EFFF000, 0x2000, &gpu, ReadConstant, Drop));  // starts below
  EXPECT_FALSE(handler.RegisterRange(0x7FFFF000, 0x2000, &gpu, ReadConstant, Drop));  // ends above
  EXPECT_FALSE(handler.RegisterRange(0x7F100000, 0, &gpu, ReadConstant, Drop));
  EXPECT_FALSE(handler.RegisterRange(0x7F100000, 0x100, &gpu, nullptr, Drop));

  // Starts at a value no range returns, so the later 0 proves that a failed load writes its result
  // too.
  uint32_t value = 99;
  // The last word of the first range, which ends at 0x7FC80000 + 0x10000 = 0x7FC90000; that end
  // address itself is unserved below.
  EXPECT_TRUE(handler.CheckLoad(0x7FC8FFFC, &value));
  EXPECT_EQ(value, 1u);
  EXPECT_TRUE(handler.CheckLoad(0x7FEA0000, &value));
  EXPECT_EQ(value, 2u);
  // Nobody serves it: reads as 0, the store is dropped.
  EXPECT_FALSE(handler.CheckLoad(0x7FC90000, &value));
  EXPECT_EQ(value, 0u);
  EXPECT_FALSE(handler.CheckStore(0x7FC90000, 5));
}

TEST(MMIOHandler, TheGlobalHandlerIsNeverNull) {
  ziv::MMIOHandler mine;
  ziv::MMIOHandler* empty = ziv::MMIOHandler::global_handler();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(ziv::MMIOHandler::InstallGlobalHandler(&mine), empty);
  EXPECT_EQ(ziv::MMIOHandler::global_handler(), &mine);
  // Installing null brings back the default handler, and must happen before the local one goes out
  // of scope.
  EXPECT_EQ(ziv::MMIOHandler::InstallGlobalHandler(nullptr), &mine);
  EXPECT_EQ(ziv::MMIOHandler::global_handler(), empty);
}

}  // namespace
