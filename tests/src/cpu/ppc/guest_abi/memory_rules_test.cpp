// The address rule, byte order, update forms, dcbz/dcbz128 and device routing, on real guest memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/ppc/guest_abi.h"
#include "base/memory.h"

namespace {

class GuestMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    base = memory.virtual_membase();
  }
  ziv::memory::Memory memory;
  uint8_t* base = nullptr;
};

TEST_F(GuestMemory, AddressesFromE0000000OnAreShiftedByOnePage) {
  const uint8_t at_e[] = {0xDE, 0xAD, 0xBE, 0xEF};
  std::memcpy(base + 0xE0000010 + 0x1000, at_e, 4);
  std::memset(base + 0xE0000010, 0x55, 4);  // the unshifted place must not be read
  EXPECT_EQ(ppc_load_u32(base, 0xE0000010), 0xDEADBEEFu);

  const uint8_t below[] = {0x01, 0x02, 0x03, 0x04};
  std::memcpy(base + 0xDFFFFFFC, below, 4);
  EXPECT_EQ(ppc_load_u32(base, 0xDFFFFFFC), 0x01020304u);

  // An access is never split: the test looks at its first byte only.
  const uint8_t across[] = {0xA1, 0xA2, 0xA3, 0xA4};
  std::memcpy(base + 0xDFFFFFFE, across, 4);
  EXPECT_EQ(ppc_load_u32(base, 0xDFFFFFFE), 0xA1A2A3A4u);

  ppc_store_u16(base, 0xFFFFFFF0, 0xBEEF);
  EXPECT_EQ(base[0xFFFFFFF0ull + 0x1000], 0xBE);
  EXPECT_EQ(base[0xFFFFFFF1ull + 0x1000], 0xEF);
}

TEST_F(GuestMemory, LoadsSwapTheirWidthAndExtendIntoTheWholeCell) {
  const uint32_t at = 0x40000000;
  const uint8_t bytes[] = {0x12, 0x34, 0x80, 0x00, 0x89, 0xAB, 0xCD, 0xEF};
  std::memcpy(base + at, bytes, sizeof(bytes));
  PPCContext ctx{};
  ctx.r3.u64 = ~0ull;
  ctx.r3.u64 = ppc_load_u32(base, at);  // lwz writes the whole cell, zero-extended
  EXPECT_EQ(ctx.r3.u64, 0x12348000u);
  EXPECT_EQ(ppc_load_u16(base, at), 0x1234);
  ctx.r4.s64 = int16_t(ppc_load_u16(base, at + 2));  // lha
  EXPECT_EQ(ctx.r4.u64, 0xFFFFFFFFFFFF8000ull);
  EXPECT_EQ(ppc_load_u64(base, at), 0x1234800089ABCDEFull);
  EXPECT_EQ(ppc_load_u32_reversed(base, at), 0x00803412u);  // lwbrx

  ppc_store_u32_reversed(base, at, 0x11223344);  // stwbrx
  EXPECT_EQ(base[at], 0x44);
  ppc_store_u64(base, at, 0x0102030405060708ull);
  EXPECT_EQ(base[at], 0x01);
  EXPECT_EQ(base[at + 7], 0x08);
}

TEST_F(GuestMemory, UpdateFormsReplaceOnlyTheLowWordOfTheBase) {
  // stwu r1, -128(r1) with a non-zero upper half in r1.
  PPCContext ctx{};
  ctx.r1.u64 = 0x0000000A70001000ull;
  const uint32_t ea = ctx.r1.u32 - 128;
  ppc_store_u32(base, ea, ctx.r1.u32);
  ctx.r1.u32 = ea;
  EXPECT_EQ(ctx.r1.u64, 0x0000000A70000F80ull);
  EXPECT_EQ(ppc_load_u32(base, 0x70000F80), 0x70001000u);
}

TEST_F(GuestMemory, DcbzClearsTheWholeBlockHoldingTheAddress) {
  struct Case {
    const char* name;
    uint32_t ea;
    uint32_t block;
    uint32_t size;
  } cases[] = {
      {"dcbz inside a block", 0x50000047, 0x50000040, 32},
      {"dcbz at a block start", 0x50000100, 0x50000100, 32},
      {"dcbz128 at the last byte", 0x500002FF, 0x50000280, 128},
      {"dcbz128 at a block start", 0x50000400, 0x50000400, 128},
      {"dcbz128 in the shifted range", 0xE0000085, 0xE0000080, 128},
  };
  for (const auto& c : cases) {
    // Bytes around the block, each at its own host address (the range may straddle 0xE0000000).
    const uint32_t from = c.block - 256, count = c.size + 512;
    for (uint32_t i = 0; i < count; ++i) base[ziv::memory::Memory::HostOffset(from + i)] = 0xCC;
    if (c.size == 32) {
      ppc_dcbz(base, c.ea);
    } else {
      ppc_dcbz128(base, c.ea);
    }
    for (uint32_t i = 0; i < count; ++i) {
      const bool inside = from + i >= c.block && from + i < c.block + c.size;
      const uint8_t byte = base[ziv::memory::Memory::HostOffset(from + i)];
      ASSERT_EQ(byte, inside ? 0 : 0xCC) << c.name << " at offset " << i;
    }
  }
}

// A device that records what the handler hands it.
struct FakeDevice {
  std::vector<std::pair<uint32_t, uint32_t>> stores;
  std::vector<uint32_t> loads;
  uint32_t word = 0;
  static uint32_t Read(void* self, uint32_t address) {
    auto* d = static_cast<FakeDevice*>(self);
    d->loads.push_back(address);
    return d->word;
  }
  static void Write(void* self, uint32_t address, uint32_t value) {
    static_cast<FakeDevice*>(self)->stores.emplace_back(address, value);
  }
};

class DeviceRouting : public GuestMemory {
 protected:
  void SetUp() override {
    GuestMemory::SetUp();
    ASSERT_TRUE(handler.RegisterRange(0x7F000000, 0x01000000, &device, FakeDevice::Read, FakeDevice::Write));
    previous = ziv::MMIOHandler::InstallGlobalHandler(&handler);
  }
  void TearDown() override { ziv::MMIOHandler::InstallGlobalHandler(previous); }
  ziv::MMIOHandler handler;
  ziv::MMIOHandler* previous = nullptr;
  FakeDevice device;
};

TEST_F(DeviceRouting, StoresHandTheDeviceTheWordAsMemoryWouldHoldIt) {
  ppc_store_u32_routed(base, 0x7FC83214, 0x11223344);           // stw
  ppc_store_u32_reversed_routed(base, 0x7FC83218, 0x11223344);  // stwbrx
  ppc_mmio_store_u32(0x7FEA0000, 0xAABBCCDD);                   // constant device address
  ASSERT_EQ(device.stores.size(), 3u);
  EXPECT_EQ(device.stores[0], std::make_pair(0x7FC83214u, 0x44332211u));
  EXPECT_EQ(device.stores[1], std::make_pair(0x7FC83218u, 0x11223344u));
  EXPECT_EQ(device.stores[2], std::make_pair(0x7FEA0000u, 0xDDCCBBAAu));
}

TEST_F(DeviceRouting, LoadsReadTheDeviceWordInTheSameConvention) {
  device.word = 0x44332211;
  EXPECT_EQ(ppc_load_u32_routed(base, 0x7FC80000), 0x11223344u);           // lwz
  EXPECT_EQ(ppc_load_u32_reversed_routed(base, 0x7FC80004), 0x44332211u);  // lwbrx
  EXPECT_EQ(ppc_load_u16_routed(base, 0x7FC80008), 0x2211u);               // the low 16 bits as delivered
  EXPECT_EQ(device.loads, (std::vector<uint32_t>{0x7FC80000, 0x7FC80004, 0x7FC80008}));
}

TEST_F(DeviceRouting, TheSignedTestSendsEverythingOutsideTheDeviceRangeToMemory) {
  struct Case {
    uint32_t ea;
    bool device;
  } cases[] = {{0x7F000000, true},  {0x7FC83214, true},  {0x7FFFFFFC, true},  {0x7EFFFFFC, false},
               {0x80000000, false}, {0xC0000000, false}, {0xFFFFFFF0, false}, {0x00001000, false}};
  for (const auto& c : cases) {
    device.stores.clear();
    ppc_store_u32(base, c.ea, 0);
    ppc_store_u32_routed(base, c.ea, 0x01020304);
    EXPECT_EQ(device.stores.size(), c.device ? 1u : 0u) << std::hex << c.ea;
    EXPECT_EQ(ppc_load_u32(base, c.ea), c.device ? 0u : 0x01020304u) << std::hex << c.ea;
  }
}

TEST_F(DeviceRouting, TheHandlerIsFetchedAnewForEveryAccess) {
  ziv::MMIOHandler second;
  FakeDevice other;
  ASSERT_TRUE(second.RegisterRange(0x7FC80000, 0x1000, &other, FakeDevice::Read, FakeDevice::Write));
  ppc_mmio_store_u32(0x7FC80010, 1);
  ziv::MMIOHandler::InstallGlobalHandler(&second);
  ppc_mmio_store_u32(0x7FC80010, 2);
  ziv::MMIOHandler::InstallGlobalHandler(&handler);
  EXPECT_EQ(device.stores.size(), 1u);
  EXPECT_EQ(other.stores.size(), 1u);
}

}  // namespace
