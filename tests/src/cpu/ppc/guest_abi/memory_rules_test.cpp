// The address rule, byte order, update forms, dcbz/dcbz128 and device routing, on real guest memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/ppc/guest_abi.h"
#include "base/memory.h"

namespace {

// Base of the suites below. The framework builds a new object for each test, so each one starts
// with its own guest memory, and base is the host address of guest address 0.
class GuestMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    base = memory.virtual_membase();
  }
  ziv::memory::Memory memory;
  uint8_t* base = nullptr;
};

// The console's rule, byte by byte: guest a below 0xE0000000 is host base + a (the 0xA0000000 and 0xC0000000
// windows alias physical memory there); from 0xE0000000 on it is physical (a - 0xE0000000) + 0x1000, and the last
// page of that window lies past physical memory.
uint8_t* RuleByte(ziv::memory::Memory& memory, uint32_t a) {
  // The expected place is worked out here without the accessors under test. Guest 0xE0000010 gives
  // physical 0x1010, while 0xFFFFF000 gives 0x1FFFF000 + 0x1000 = 0x20000000, the first byte past
  // the 512 MB of physical memory.
  if (a < 0xE0000000u) return memory.virtual_membase() + a;
  return memory.physical_membase() + (a - 0xE0000000u) + 0x1000u;
}

struct RuleCase {
  const char* name;
  unsigned size;   // bytes the rule touches, from its address (aligned down for the vector forms)
  unsigned align;  // the rule's own alignment of the address
  // Loads: the value read, as guest-order bytes. Stores: write the guest-order bytes given.
  std::vector<uint8_t> (*load)(uint8_t* base, uint32_t ea);
  void (*store)(uint8_t* base, uint32_t ea, const uint8_t* bytes);
};

template <typename T>
std::vector<uint8_t> BigEndianBytes(T value) {
  std::vector<uint8_t> out(sizeof(T));
  // Most significant byte first: for the 16-bit value 0x1234 the shifts are 8 and 0, giving 0x12
  // and 0x34. Widening to 64 bits first lets one expression serve each width.
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = uint8_t(uint64_t(value) >> (8 * (sizeof(T) - 1 - i)));
  return out;
}
template <typename T>
T FromBigEndian(const uint8_t* bytes) {
  uint64_t v = 0;
  // The inverse of BigEndianBytes: earlier bytes move up as later ones come in, so 0x12, 0x34
  // becomes 0x1234.
  for (size_t i = 0; i < sizeof(T); ++i) v = v << 8 | bytes[i];
  return T(v);
}
std::vector<uint8_t> VectorBytes(const ziv::ppc::VRegister& v) {
  std::vector<uint8_t> out(16);
  for (int i = 0; i < 16; ++i) out[i] = v.u8[15 - i];  // the record keeps vector bytes reversed
  return out;
}
ziv::ppc::VRegister VectorOf(const uint8_t* bytes) {
  ziv::ppc::VRegister v;
  for (int i = 0; i < 16; ++i) v.u8[15 - i] = bytes[i];
  return v;
}

// One row per access rule. Both functions of a row speak guest-order bytes, so the test can
// compare them with memory without knowing the width or the instruction's own byte order.
const RuleCase kRuleCases[] = {
    {"lbz", 1, 1, [](uint8_t* b, uint32_t ea) { return BigEndianBytes(ppc_load_u8(b, ea)); },
     [](uint8_t* b, uint32_t ea, const uint8_t* v) { ppc_store_u8(b, ea, v[0]); }},
    {"lhz", 2, 1, [](uint8_t* b, uint32_t ea) { return BigEndianBytes(ppc_load_u16(b, ea)); },
     [](uint8_t* b, uint32_t ea, const uint8_t* v) { ppc_store_u16(b, ea, FromBigEndian<uint16_t>(v)); }},
    {"lwz", 4, 1, [](uint8_t* b, uint32_t ea) { return BigEndianBytes(ppc_load_u32(b, ea)); },
     [](uint8_t* b, uint32_t ea, const uint8_t* v) { ppc_store_u32(b, ea, FromBigEndian<uint32_t>(v)); }},
    {"ld", 8, 1, [](uint8_t* b, uint32_t ea) { return BigEndianBytes(ppc_load_u64(b, ea)); },
     [](uint8_t* b, uint32_t ea, const uint8_t* v) { ppc_store_u64(b, ea, FromBigEndian<uint64_t>(v)); }},
    {"lhbrx", 2, 1,
     [](uint8_t* b, uint32_t ea) { return BigEndianBytes(__builtin_bswap16(ppc_load_u16_reversed(b, ea))); },
     [](uint8_t* b, uint32_t ea, const uint8_t* v) {
       // The reversed store puts the low byte first, so the value is swapped beforehand to cancel
       // that. Bytes 0x12, 0x34 form 0x1234, are swapped to 0x3412, and land in memory as 0x12,
       // 0x34 again.
       ppc_store_u16_reversed(b, ea, __builtin_bswap16(FromBigEndian<uint16_t>(v)));
     }},
    {"lwbrx", 4, 1,
     [](uint8_t* b, uint32_t ea) { return BigEndianBytes(__builtin_bswap32(ppc_load_u32_reversed(b, ea))); },
     [](uint8_t* b, uint32_t ea, const uint8_t* v) {
       ppc_store_u32_reversed(b, ea, __builtin_bswap32(FromBigEndian<uint32_t>(v)));
     }},
    {"lfd", 8, 1,
     [](uint8_t* b, uint32_t ea) {
       // The comparison is made on the bit image, because arbitrary bytes may form a NaN, which
       // compares unequal even to itself.
       double d = ppc_lfd(b, ea);
       uint64_t bits;
       std::memcpy(&bits, &d, 8);
       return BigEndianBytes(bits);
     },
     [](uint8_t* b, uint32_t ea, const uint8_t* v) {
       uint64_t bits = FromBigEndian<uint64_t>(v);
       double d;
       std::memcpy(&d, &bits, 8);
       ppc_stfd(b, ea, d);
     }},
    {"lvx", 16, 16,
     [](uint8_t* b, uint32_t ea) {
       ziv::ppc::VRegister v;
       ppc_lvx(v, b, ea);
       return VectorBytes(v);
     },
     [](uint8_t* b, uint32_t ea, const uint8_t* v) { ppc_stvx(b, ea, VectorOf(v)); }},
};

// Every access rule reads and writes exactly the bytes the console's rule names, just below 0xE0000000, just above
// it and in the window's last page (which aliases nothing).
TEST_F(GuestMemory, EveryRuleReachesTheBytesOfTheAddressRuleAtTheWindowEdges) {
  // No access here straddles 0xE0000000, where the host address jumps by a page: the 8-byte forms
  // at 0xDFFFFFF8 end at 0xDFFFFFFF, and so does the vector form after its alignment.
  const uint32_t kAddresses[] = {0xDFFFFFC0, 0xDFFFFFF0, 0xDFFFFFF8, 0xE0000000, 0xE0000001, 0xE0000010,
                                 0xE0000FF8, 0xE0001000, 0xFFFFF000, 0xFFFFF7F3, 0xFFFFFFF0, 0xFFFFFFF8};
  // A fixed start value gives the same bytes on every run, so a failure can be repeated.
  uint32_t seed = 0x2468ACE1u;
  for (const RuleCase& rule : kRuleCases) {
    for (uint32_t address : kAddresses) {
      // Only the vector row changes anything here: 0xE0000001 becomes 0xE0000000 and 0xFFFFFFF8
      // becomes 0xFFFFFFF0. With an alignment of 1 the mask keeps every bit.
      const uint32_t ea = address & ~(rule.align - 1);
      // The sum needs 64 bits: 0xFFFFFFF8 + 8 is exactly 0x100000000, which is still allowed, but
      // would wrap to 0 in 32 bits.
      if (uint64_t(ea) + rule.size > 0x1'0000'0000ull) continue;
      SCOPED_TRACE(::testing::Message() << rule.name << " at " << std::hex << ea);
      std::vector<uint8_t> bytes(rule.size);
      for (auto& byte : bytes) byte = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
      // Load and store are each checked against RuleByte rather than against each other, since a
      // pair that went wrong in the same way would still agree.
      for (unsigned i = 0; i < rule.size; ++i) *RuleByte(memory, ea + i) = bytes[i];
      EXPECT_EQ(rule.load(base, ea), bytes) << "load";

      // Clears what the load half left behind; otherwise a store that wrote nothing would still
      // find the expected bytes.
      for (unsigned i = 0; i < rule.size; ++i) *RuleByte(memory, ea + i) = 0;
      rule.store(base, ea, bytes.data());
      std::vector<uint8_t> stored(rule.size);
      for (unsigned i = 0; i < rule.size; ++i) stored[i] = *RuleByte(memory, ea + i);
      EXPECT_EQ(stored, bytes) << "store";
    }
  }
}

TEST_F(GuestMemory, TheHighWindowIsPhysicalMemoryOnePageFurtherAndItsLastPageIsItsOwn) {
  // Guest 0xE0000010 is physical 0x1010, which the 0xA0000000 window shows at 0xA0001010.
  ppc_store_u32(base, 0xE0000010, 0xDEADBEEF);
  EXPECT_EQ(ppc_load_u32(base, 0xA0001010), 0xDEADBEEFu);
  EXPECT_EQ(ziv::memory::Memory::PhysicalAddress(0xE0000010), 0x1010u);
  EXPECT_EQ(ppc_load_u32(base, 0xA0000010), 0u) << "the unshifted physical address is another word";

  // The last page is past physical memory: no window shows it, not even wrapped round.
  ppc_store_u16(base, 0xFFFFFFF0, 0xBEEF);
  EXPECT_EQ(ppc_load_u16(base, 0xFFFFFFF0), 0xBEEFu);
  // These two are where a wrong rule would land. The address maps to 0x20000FF0, which wrapped at
  // 512 MB is physical 0xFF0, and without the page shift it would be 0x1FFFFFF0, shown at
  // 0xBFFFFFF0.
  EXPECT_EQ(ppc_load_u16(base, 0xA0000FF0), 0u);
  EXPECT_EQ(ppc_load_u16(base, 0xBFFFFFF0), 0u);

  // dcbz clears the block of the window, not of the unshifted address.
  ppc_store_u32(base, 0xA0001000, 0x11111111);
  ppc_store_u32(base, 0xE0001000, 0x22222222);
  EXPECT_EQ(ppc_load_u32(base, 0xA0002000), 0x22222222u) << "guest 0xE0001000 is physical 0x2000";
  ppc_dcbz(base, 0xE0001004);
  EXPECT_EQ(ppc_load_u32(base, 0xA0002000), 0u);
  // Guest 0xE0000000 is physical 0x1000, the word written above through 0xA0001000. A dcbz that
  // forgot the page shift would have cleared it.
  EXPECT_EQ(ppc_load_u32(base, 0xE0000000), 0x11111111u) << "the block below is untouched";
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
  // The halfword 0x8000 is negative as int16_t, and the assignment to the signed 64-bit cell then
  // fills the upper 48 bits with ones.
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
  // The old r1 must be stored before the register changes, as the cell at the new address holds
  // the previous base.
  ppc_store_u32(base, ea, ctx.r1.u32);
  // Writing only the 32-bit half leaves 0x0000000A above it: 0x70001000 - 0x80 is 0x70000F80.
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
    // For the last case the range starts at 0xDFFFFF80, and host offsets skip a page at
    // 0xE0000000, so a single memset over the range would fill the wrong bytes.
    for (uint32_t i = 0; i < count; ++i) base[ziv::memory::Memory::HostOffset(from + i)] = 0xCC;
    if (c.size == 32) {
      ppc_dcbz(base, c.ea);
    } else {
      ppc_dcbz128(base, c.ea);
    }
    for (uint32_t i = 0; i < count; ++i) {
      const bool inside = from + i >= c.block && from + i < c.block + c.size;
      const uint8_t byte = base[ziv::memory::Memory::HostOffset(from + i)];
      // A fatal check stops at the first wrong byte instead of reporting hundreds. For 0x50000047
      // the zeros must run from 0x50000040 to 0x5000005F, with 0xCC on both sides.
      ASSERT_EQ(byte, inside ? 0 : 0xCC) << c.name << " at offset " << i;
    }
  }
}

// A device that records what the handler hands it.
struct FakeDevice {
  std::vector<std::pair<uint32_t, uint32_t>> stores;
  std::vector<uint32_t> loads;
  uint32_t word = 0;
  // The handler passes back the pointer given at registration, so self must be the FakeDevice
  // registered with this function. Every load gets the same word, whatever its address.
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
    // The global handler points into this fixture, so TearDown has to put the previous one back
    // before the fixture is destroyed.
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
  // The device sees the four memory bytes as a little-endian word. stw would leave 11 22 33 44 in
  // memory, which reads as 0x44332211; stwbrx would leave 44 33 22 11, which reads as 0x11223344.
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
    // As signed numbers, addresses from 0x80000000 up are negative and so fall below 0x7F000000,
    // which lets one comparison exclude them together with the low addresses.
    uint32_t ea;
    bool device;
  } cases[] = {{0x7F000000, true},  {0x7FC83214, true},  {0x7FFFFFFC, true},  {0x7EFFFFFC, false},
               {0x80000000, false}, {0xC0000000, false}, {0xFFFFFFF0, false}, {0x00001000, false}};
  for (const auto& c : cases) {
    device.stores.clear();
    // The unrouted store zeroes the memory under the address first. For a device address that zero
    // must survive, which shows the routed store did not write memory as well.
    ppc_store_u32(base, c.ea, 0);
    ppc_store_u32_routed(base, c.ea, 0x01020304);
    EXPECT_EQ(device.stores.size(), c.device ? 1u : 0u) << std::hex << c.ea;
    EXPECT_EQ(ppc_load_u32(base, c.ea), c.device ? 0u : 0x01020304u) << std::hex << c.ea;
  }
}

TEST_F(DeviceRouting, AnUnregisteredRangeIsUnservedAndCanBeRegisteredAgain) {
  // This handler is called directly and never installed, so the fixture's global one plays no
  // part.
  ziv::MMIOHandler own;
  FakeDevice first, second;
  ASSERT_TRUE(own.RegisterRange(0x7FC80000, 0x1000, &first, FakeDevice::Read, FakeDevice::Write));
  EXPECT_FALSE(own.UnregisterRange(0x7FC80010));  // not a range's base
  EXPECT_TRUE(own.UnregisterRange(0x7FC80000));
  EXPECT_FALSE(own.UnregisterRange(0x7FC80000));
  EXPECT_FALSE(own.CheckStore(0x7FC80010, 1));
  // Starts non-zero to show that an unserved load still writes 0 to the result while returning
  // false.
  uint32_t value = 7;
  EXPECT_FALSE(own.CheckLoad(0x7FC80010, &value));
  EXPECT_EQ(value, 0u);
  ASSERT_TRUE(own.RegisterRange(0x7FC80000, 0x1000, &second, FakeDevice::Read, FakeDevice::Write));
  EXPECT_TRUE(own.CheckStore(0x7FC80010, 2));
  EXPECT_TRUE(first.stores.empty());
  EXPECT_EQ(second.stores.size(), 1u);
}

TEST_F(DeviceRouting, TheHandlerIsFetchedAnewForEveryAccess) {
  ziv::MMIOHandler second;
  FakeDevice other;
  ASSERT_TRUE(second.RegisterRange(0x7FC80000, 0x1000, &other, FakeDevice::Read, FakeDevice::Write));
  ppc_mmio_store_u32(0x7FC80010, 1);
  ziv::MMIOHandler::InstallGlobalHandler(&second);
  ppc_mmio_store_u32(0x7FC80010, 2);
  // Must happen before second goes out of scope, or the global pointer would outlive the handler
  // it names. The same address was stored to twice, so one store at each device proves the switch
  // took effect at once.
  ziv::MMIOHandler::InstallGlobalHandler(&handler);
  EXPECT_EQ(device.stores.size(), 1u);
  EXPECT_EQ(other.stores.size(), 1u);
}

}  // namespace
