#include "guest_memory_diagnostics.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "kernel/kernel_state.h"
#include "kernel/xfile.h"
#include "memory/heap.h"

namespace {

namespace gm = aerolith::guest_memory;

constexpr uint32_t kFlagWord = 0x82976A94;

int g_original_calls = 0;
uint32_t g_original_result = 0;

// The kept translation: counts its calls and returns a fixed result.
PPC_FUNC(FakeOriginal) {
  ++g_original_calls;
  ctx.r3.u64 = g_original_result;
}

class GuestMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = std::make_unique<ziv::memory::Memory>();
    ASSERT_TRUE(memory_->Initialize());
    base_ = memory_->virtual_membase();
    kernel_ = std::make_unique<ziv::system::KernelState>(memory_.get(), nullptr);
    ResetLog();
  }
  void TearDown() override {
    ziv::RemoveSink(sink_);
    for (uint8_t* page : protected_) mprotect(page, 0x1000, PROT_READ | PROT_WRITE);
    protected_.clear();
    kernel_.reset();
    memory_.reset();
  }
  // A new capture of the log, and the kept translation not called yet.
  void ResetLog() {
    if (sink_) ziv::RemoveSink(sink_);
    sink_ = std::make_shared<ziv::LogCaptureSink>();
    sink_->set_pattern("%v");
    ziv::AddSink(sink_);
    g_original_calls = 0;
    g_original_result = 0;
  }

  void Put(uint32_t address, uint32_t value) { ppc_store_u32(base_, address, value); }
  // Makes the guest page at address unreadable, as an unmapped page of the console would be.
  void Unreadable(uint32_t address) {
    uint8_t* page = memory_->virtual_membase() + (address & ~0xFFFu);
    ASSERT_EQ(mprotect(page, 0x1000, PROT_NONE), 0);
    protected_.push_back(page);
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const auto& e : sink_->TakeSnapshot().entries) {
      if (e.logger_name == "core") lines.push_back(e.text);
    }
    return lines;
  }

  std::unique_ptr<ziv::memory::Memory> memory_;
  uint8_t* base_ = nullptr;
  std::unique_ptr<ziv::system::KernelState> kernel_;
  std::shared_ptr<ziv::LogCaptureSink> sink_;
  std::vector<uint8_t*> protected_;
};

// A guest stack whose frames lie at the given addresses, each saving return address 0x82000000 + its index.
void BuildStack(GuestMemoryTest* t, const std::vector<uint32_t>& frames, uint8_t* base) {
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    ppc_store_u32(base, frames[i], frames[i + 1]);
    ppc_store_u32(base, frames[i + 1] - 8, 0x82000001 + uint32_t(i));
  }
}

TEST_F(GuestMemoryTest, CallerChainWalksBackChainsAndStopsAtTheFirstBadFrame) {
  struct Case {
    const char* name;
    std::vector<uint32_t> frames;
    uint32_t unreadable;  // a page that cannot be read, or 0
    const char* callers;
  };
  const Case cases[] = {
      {"twelve frames at most", {0x70000100, 0x70000200, 0x70000300, 0x70000400, 0x70000500, 0x70000600, 0x70000700,
                                 0x70000800, 0x70000900, 0x70000A00, 0x70000B00, 0x70000C00, 0x70000D00, 0x70000E00},
       0, "82123456 82000001 82000002 82000003 82000004 82000005 82000006 82000007 82000008 82000009 8200000A "
          "8200000B 8200000C"},
      {"back chain that does not grow", {0x70000100, 0x70000200, 0x70000180}, 0, "82123456 82000001"},
      {"step of more than 1 MiB", {0x70000100, 0x70000200, 0x70100201}, 0, "82123456 82000001"},
      {"step of exactly 1 MiB", {0x70000100, 0x70100100}, 0, "82123456 82000001"},
      // The second back chain word is half on a page that cannot be read: a short read ends the walk.
      {"short read", {0x70000100, 0x70001FFE, 0x70002100}, 0x70002000, "82123456 82000001"},
      {"unreadable stack", {0x70005100, 0x70005200}, 0x70005000, "82123456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(memory_->TranslateVirtual(0x70000000), 0, 0x200000);
    if (std::string(c.name) == "short read") {
      // The straddling word can still be written through the other page before it is protected.
      Put(0x70000100, 0x70001FFE);
      Put(0x70001FFE - 8, 0x82000001);
    } else {
      BuildStack(this, c.frames, base_);
    }
    if (c.unreadable) Unreadable(c.unreadable);
    PPCContext ctx{};
    ctx.lr = 0x82123456;
    ctx.r1.u64 = c.frames[0];
    EXPECT_EQ(gm::BuildGuestCallers(ctx, base_), c.callers);
    TearDown();
    SetUp();
  }
}

TEST(GuestMemoryCandidates, OnlyLargeReadWriteOrReadOnlyRequestsWithTheUsualFlags) {
  const struct {
    uint32_t size, r4, flags;
    bool candidate;
  } cases[] = {
      {0x1000000, 0xFFFFFFFF, 0x4, true},       {0x20000000, 0xFFFFFFFF, 0x2, true},
      {0xFFFFFF, 0xFFFFFFFF, 0x4, false},       {0x20000001, 0xFFFFFFFF, 0x4, false},
      {0x1000000, 0, 0x4, false},               {0x1000000, 0xFFFFFFFF, 0x6, false},
      {0x1000000, 0xFFFFFFFF, 0x0, false},      {0x1000000, 0xFFFFFFFF, 0x8, false},
      {0x1000000, 0xFFFFFFFF, 0xA0000604, true}, {0x1000000, 0xFFFFFFFF, 0x40000004, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gm::IsBottomUpCandidate(c.size, c.r4, c.flags), c.candidate)
        << std::hex << c.size << " " << c.r4 << " " << c.flags;
  }
  EXPECT_TRUE(gm::BottomUpPolicyEnabled(nullptr));
  EXPECT_TRUE(gm::BottomUpPolicyEnabled("1"));
  EXPECT_TRUE(gm::BottomUpPolicyEnabled(""));
  EXPECT_FALSE(gm::BottomUpPolicyEnabled("0"));
  EXPECT_FALSE(gm::BottomUpPolicyEnabled("0ff"));
}

struct AllocationCase {
  const char* name;
  uint32_t size, r4, flags, game_flag;
  bool policy;
  uint32_t original_result;
  const char* policy_logged;  // null: nothing logged
  uint32_t result;
};

TEST_F(GuestMemoryTest, LargePhysicalAllocationsComeFromTheBottomOfTheHeap) {
  const AllocationCase cases[] = {
      {"exactly 16 MiB, 4 KiB pages", 0x1000000, 0xFFFFFFFF, 0x4, 0, true, 0, "bottom_up", 0xE000F000},
      {"64 KiB pages", 0x1000000, 0xFFFFFFFF, 0x20000004, 0, true, 0, "bottom_up", 0xA0010000},
      {"64 KiB pages turned off by the game's flag", 0x1000000, 0xFFFFFFFF, 0x20000004, 1, true, 0, "bottom_up",
       0xE000F000},
      {"16 MiB pages", 0x1000000, 0xFFFFFFFF, 0x80000002, 0, true, 0, "bottom_up", 0xC1000000},
      {"too large", 0x20000001, 0xFFFFFFFF, 0x4, 0, true, 0xBE000000, "original", 0xBE000000},
      {"both access flags", 0x1000000, 0xFFFFFFFF, 0x6, 0, true, 0xBF000000, "original", 0xBF000000},
      {"unknown flag", 0x1000000, 0xFFFFFFFF, 0x8, 0, true, 0, "original", 0},
      {"address argument", 0x1000000, 0, 0x4, 0, true, 0xBF000000, "original", 0xBF000000},
      {"policy off", 0x1000000, 0xFFFFFFFF, 0x4, 0, false, 0xBF000000, "original", 0xBF000000},
      {"small and served", 0x10000, 0xFFFFFFFF, 0x4, 0, true, 0xBFFF0000, nullptr, 0xBFFF0000},
      {"small and failed", 0x10000, 0xFFFFFFFF, 0x4, 0, true, 0, "original", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Put(kFlagWord, c.game_flag);
    g_original_result = c.original_result;
    PPCContext ctx{};
    ctx.r3.u64 = c.size;
    ctx.r4.u64 = c.r4;
    ctx.r5.u64 = 0;
    ctx.r6.u64 = c.flags;
    ctx.lr = 0x82111111;
    ctx.r1.u64 = 0x70000100;
    gm::RunPhysicalAllocation(ctx, base_, FakeOriginal, c.policy);
    EXPECT_EQ(ctx.r3.u64, c.result);
    bool bottom_up = c.policy_logged && std::string(c.policy_logged) == "bottom_up";
    EXPECT_EQ(g_original_calls, bottom_up ? 0 : 1);
    auto lines = Lines();
    if (!c.policy_logged) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), c.size >= 0x1000000 ? 3u : 2u);
    EXPECT_EQ(lines[0], std::string("[guest-memory] allocation policy=") + c.policy_logged);
    // Free space of the physical heap after the allocation.
    uint64_t used = bottom_up ? c.size : 0;
    uint64_t free_bytes = 0x20000000 - used;
    uint64_t largest = bottom_up ? 0x20000000 - ziv::memory::Memory::PhysicalAddress(c.result) - c.size : 0x20000000;
    char line[256];
    std::snprintf(line, sizeof(line),
                  "[guest-memory] physical size=%08X alignment=00000000 protect=%08X caller=82111111 result=%08X "
                  "free_bytes=%llu largest_free_bytes=%llu",
                  c.size, c.flags, c.result, (unsigned long long)free_bytes, (unsigned long long)largest);
    EXPECT_EQ(lines[1], line);
    if (c.size >= 0x1000000) {
      EXPECT_EQ(lines[2], "[guest-memory] allocation callers=82111111");
    }
  }
}

TEST_F(GuestMemoryTest, UnreadableGameFlagWordLeavesTheRequestToTheGame) {
  Unreadable(kFlagWord);
  g_original_result = 0xBF000000;
  PPCContext ctx{};
  ctx.r3.u64 = 0x1000000;
  ctx.r4.u64 = 0xFFFFFFFF;
  ctx.r6.u64 = 0x4;
  gm::RunPhysicalAllocation(ctx, base_, FakeOriginal, true);
  EXPECT_EQ(g_original_calls, 1);
  EXPECT_EQ(Lines().at(0), "[guest-memory] allocation policy=original");
}

class Event : public ziv::system::XObject {
 public:
  explicit Event(ziv::system::KernelState* k) : XObject(k, Type::kEvent) {}
};

TEST_F(GuestMemoryTest, LargeOrBufferlessReadsAreLoggedAndAlwaysRun) {
  ziv::vfs::Entry entry(nullptr, "sound.xwb");
  auto* file = new ziv::system::XFile(kernel_.get(), std::make_unique<ziv::vfs::File>(1, &entry));
  file->set_position(4096);
  auto* event = new Event(kernel_.get());
  uint32_t file_handle = 0, event_handle = 0;
  ASSERT_EQ(kernel_->object_table()->AddHandle(file, &file_handle), 0u);
  ASSERT_EQ(kernel_->object_table()->AddHandle(event, &event_handle), 0u);

  const struct {
    const char* name;
    uint32_t handle, buffer, length;
    const char* file;
    uint64_t position;
  } cases[] = {
      {"16 MiB", file_handle, 0x40000000, 0x1000000, "sound.xwb", 4096},
      {"nothing without a buffer", file_handle, 0, 0, nullptr, 0},
      {"one byte without a buffer", file_handle, 0, 1, "sound.xwb", 4096},
      {"just under 16 MiB", file_handle, 0x40000000, 0xFFFFFF, nullptr, 0},
      {"not a file", event_handle, 0, 1, "<unknown>", 0},
      {"no such handle", 0x1234, 0, 1, "<unknown>", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLog();
    PPCContext ctx{};
    ctx.r3.u64 = c.handle;
    ctx.r4.u64 = c.buffer;
    ctx.r5.u64 = c.length;
    ctx.r7.u64 = 0x40001000;
    ctx.lr = 0x82222222;
    gm::RunFileRead(ctx, base_, FakeOriginal);
    EXPECT_EQ(g_original_calls, 1);
    auto lines = Lines();
    if (!c.file) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    char line[256];
    std::snprintf(line, sizeof(line),
                  "[guest-memory] read file='%s' handle=%08X buffer=%08X length=%08X position=%llu "
                  "overlapped=40001000 callers=82222222",
                  c.file, c.handle, c.buffer, c.length, (unsigned long long)c.position);
    EXPECT_EQ(lines, std::vector<std::string>{line});
  }
  EXPECT_EQ(file->reference_count(), 2u) << "every looked-up object is released again";
  EXPECT_EQ(event->reference_count(), 2u);
  file->Release();
  event->Release();
}

}  // namespace
