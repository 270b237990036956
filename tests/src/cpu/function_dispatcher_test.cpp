/*
 * Installs a small made-up image into guest memory and checks the dispatcher from both sides:
 * through its lookup calls and by reading the raw table of host pointers it writes behind the
 * image. Thunks allocated later extend the same table. The last test goes through a whole runtime,
 * which sets up memory and dispatcher itself.
 */
#include "cpu/function_dispatcher.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/memory.h"
#include "runtime/runtime.h"

namespace {

using ziv::runtime::FunctionDispatcher;

PPC_FUNC(First) { ctx.r3.u64 = 1; }
PPC_FUNC(Middle) { ctx.r3.u64 = 2; }
PPC_FUNC(Last) { ctx.r3.u64 = 3; }
PPC_FUNC(ThunkTarget) { ctx.r3.u64 = 4; }

// Entries ascend by guest address and a null entry ends the list. Last sits on the final word of
// the code.
const PPCFuncMapping kTable[] = {
    {0x820F0000, First}, {0x82500000, Middle}, {0x8290F5B4, Last}, {0, nullptr}};
// The code ends at 0x820F0000 + 0x81F5B8 = 0x8290F5B8, and the image at 0x82000000 + 0x9E0000 =
// 0x829E0000, where the table begins.
const PPCImageInfo kImage = {0x820F0000, 0x0081F5B8, 0x82000000, 0x009E0000, kTable, {}};

PPCFunc* TableEntry(const ziv::memory::Memory& memory, uint32_t guest) {
  PPCFunc* host;
  // Each 4-byte guest word has an 8-byte host pointer, hence the doubled offset: 0x82500000 lies
  // 0x410000 into the code, so its entry is at 0x829E0000 + 0x820000 = 0x83200000.
  std::memcpy(&host, memory.TranslateVirtual(0x829E0000 + (guest - 0x820F0000) * 2), sizeof(host));
  return host;
}

class FunctionDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    ASSERT_TRUE(dispatcher.Install(kImage, memory));
  }
  ziv::memory::Memory memory;
  FunctionDispatcher dispatcher;
};

TEST_F(FunctionDispatcherTest, FillsTheIndirectCallTableAtTheEndOfTheImage) {
  EXPECT_EQ(dispatcher.table_guest_address(), 0x829E0000u);
  // The code size plus 0x10000 bytes of thunk room.
  EXPECT_EQ(dispatcher.covered_size(), 0x82F5B8u);
  EXPECT_EQ(TableEntry(memory, 0x820F0000), &First);
  EXPECT_EQ(TableEntry(memory, 0x82500000), &Middle);
  EXPECT_EQ(TableEntry(memory, 0x8290F5B4), &Last);
  EXPECT_EQ(TableEntry(memory, 0x820F0004), nullptr);
}

TEST_F(FunctionDispatcherTest, LookupAndResolveAlwaysGiveSomethingCallable) {
  EXPECT_EQ(dispatcher.Lookup(0x82500000), &Middle);
  EXPECT_EQ(dispatcher.Lookup(0x82500004), nullptr);
  PPCFunc* unknown = dispatcher.Resolve(0x12345678);
  ASSERT_NE(unknown, nullptr);
  PPCContext ctx{};
  ctx.r3.u64 = 99;
  ctx.missed_target = 0x12345678;
  unknown(ctx, memory.virtual_membase());
  EXPECT_EQ(ctx.r3.u64, 99u);  // reported, nothing run
}

TEST_F(FunctionDispatcherTest, ThunksGetAddressesInTheRoomAfterTheCode) {
  uint32_t a = dispatcher.AllocateThunk(ThunkTarget);
  uint32_t b = dispatcher.AllocateThunk(ThunkTarget);
  EXPECT_EQ(a, 0x8290F5B8u);
  EXPECT_EQ(b, a + 4);
  EXPECT_EQ(TableEntry(memory, a), &ThunkTarget);
  EXPECT_EQ(dispatcher.Lookup(b), &ThunkTarget);
  EXPECT_EQ(dispatcher.AllocateThunk(nullptr), 0u);
  EXPECT_EQ(dispatcher.AllocateThunk(ThunkTarget, 1), 0u);

  // The room holds 0x10000 / 4 thunks minus the two slots the unaligned end of the code leaves.
  uint32_t last = b;
  while (uint32_t next = dispatcher.AllocateThunk(ThunkTarget)) last = next;
  EXPECT_EQ(last, 0x8291F5B4u);
  EXPECT_EQ(TableEntry(memory, last), &ThunkTarget);
}

TEST(FunctionDispatcherInstall, RefusesTablesThatDoNotFitTheDescriptor) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  const PPCFuncMapping unsorted[] = {{0x82100000, First}, {0x820F0000, Middle}, {0, nullptr}};
  const PPCFuncMapping outside[] = {{0x820E0000, First}, {0, nullptr}};
  // One word past the code, an address that belongs to the first thunk.
  const PPCFuncMapping at_end[] = {{0x8290F5B8, First}, {0, nullptr}};
  for (const PPCFuncMapping* table : {unsorted, outside, at_end}) {
    PPCImageInfo image = kImage;
    image.function_table = table;
    FunctionDispatcher dispatcher;
    EXPECT_FALSE(dispatcher.Install(image, memory));
    EXPECT_FALSE(dispatcher.installed());
  }
  PPCImageInfo no_table = kImage;
  no_table.function_table = nullptr;
  FunctionDispatcher dispatcher;
  EXPECT_FALSE(dispatcher.Install(no_table, memory));
}

TEST(Runtime, SetupInstallsTheImageAndPublishesTheMemoryBase) {
  ziv::Runtime runtime;
  ASSERT_FALSE(ziv::status::Failed(runtime.Setup(kImage, {})));
  EXPECT_EQ(ziv::Runtime::virtual_membase(), runtime.memory().virtual_membase());
  // No dispatcher is passed here, so the lookup must find the one that Setup installed.
  EXPECT_EQ(ziv::runtime::ResolveIndirectFunction(0x820F0000), &First);
}

}  // namespace
