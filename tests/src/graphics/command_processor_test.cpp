// The command processor on guest rings in real guest memory: register packets and their side effects, every
// type-3 opcode with its register and memory effects, waits, predication, draw decode, malformed streams, the
// worker thread, and the graphics system's register window and vertical blank.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "command_processor_fixture.h"
#include "cpu/function_dispatcher.h"
#include "cvar/cvar.h"
#include "kernel/kernel_state.h"
#include "runtime/runtime_settings.h"

namespace cp_test {
namespace {

namespace r = ziv::graphics::cp_reg;
namespace reg = ziv::graphics::reg;

// ---- Settings ----

TEST(CommandProcessorSettings, RegisteredWithTypeDefaultAndCategory) {
  struct Row {
    const char* name;
    int32_t type;
    const char* default_text;
    ziv::cvar::Lifecycle lifecycle;
    const char* category = "GPU";
  };
  const Row rows[] = {
      {"d3d12_bindless", 0, "true", ziv::cvar::Lifecycle::kRestart, "GPU/D3D12"},
      {"d3d12_readback_memexport", 0, "false", ziv::cvar::Lifecycle::kNormal, "GPU/D3D12"},
      {"d3d12_readback_resolve", 0, "false", ziv::cvar::Lifecycle::kNormal, "GPU/D3D12"},
      {"d3d12_submit_on_primary_buffer_end", 0, "true", ziv::cvar::Lifecycle::kNormal, "GPU/D3D12"},
      {"clear_memory_page_state", 0, "true", ziv::cvar::Lifecycle::kNormal},
      {"occlusion_query_enable", 0, "true", ziv::cvar::Lifecycle::kNormal},
      {"readback_resolve", 6, "none", ziv::cvar::Lifecycle::kNormal},
      {"readback_resolve_half_pixel_offset", 0, "false", ziv::cvar::Lifecycle::kNormal},
      {"readback_memexport", 0, "true", ziv::cvar::Lifecycle::kNormal},
      {"readback_memexport_fast", 0, "true", ziv::cvar::Lifecycle::kNormal},
      {"query_occlusion_fake_sample_count", 1, "1000", ziv::cvar::Lifecycle::kNormal},
      {"async_shader_compilation", 0, "true", ziv::cvar::Lifecycle::kNormal},
      {"swap_post_effect", 6, "none", ziv::cvar::Lifecycle::kRestart},
      {"store_shaders", 0, "true", ziv::cvar::Lifecycle::kNormal},
      {"vsync", 0, "true", ziv::cvar::Lifecycle::kNormal},
  };
  for (const Row& row : rows) {
    const ziv::cvar::FlagEntry* found = nullptr;
    for (const auto& entry : ziv::cvar::GetRegistry()) {
      if (entry.name == row.name) found = &entry;
    }
    ASSERT_NE(found, nullptr) << row.name;
    EXPECT_EQ(found->category, row.category) << row.name;
    EXPECT_EQ(found->type, row.type) << row.name;
    EXPECT_EQ(found->default_text, row.default_text) << row.name;
    EXPECT_EQ(found->lifecycle, row.lifecycle) << row.name;
  }
}

TEST(CommandProcessorSettings, BoolSpellingsAndResolveModeWithTheLegacySwitch) {
  for (const char* text : {"1", "yes", "true"}) {
    ASSERT_TRUE(ziv::cvar::SetFlagByName("readback_memexport_fast", text));
    EXPECT_TRUE(FLAGS_readback_memexport_fast) << text;
  }
  for (const char* text : {"True", "YES", "on", "2", ""}) {
    ASSERT_TRUE(ziv::cvar::SetFlagByName("readback_memexport_fast", text));
    EXPECT_FALSE(FLAGS_readback_memexport_fast) << text;
  }
  ziv::cvar::SetFlagByName("readback_memexport_fast", "true");

  ziv::memory::Memory memory;
  TestGraphicsSystem system(&memory);
  RecordingCommandProcessor cp(&system, nullptr);
  // Left at its default, the setting defers to the backend's older switch.
  EXPECT_EQ(cp.GetReadbackResolveMode(true), 1u);
  EXPECT_EQ(cp.GetReadbackResolveMode(false), 0u);
  struct Row {
    const char* text;
    uint32_t mode;
  };
  for (const Row row : {Row{"fast", 1}, Row{"some", 2}, Row{"full", 3}, Row{"none", 0}, Row{"Fast", 0}}) {
    ASSERT_TRUE(ziv::cvar::SetFlagByName("readback_resolve", row.text));
    EXPECT_EQ(cp.GetReadbackResolveMode(true), row.mode) << row.text;
  }
  ziv::cvar::SetFlagByName("readback_resolve", "none");
  EXPECT_TRUE(cp.IsReadbackMemexportEnabled(false));  // no backend override named: the setting decides
  cp.set_override_name("d3d12_readback_memexport");
  EXPECT_TRUE(cp.IsReadbackMemexportEnabled(false));  // named but left at its default: still the setting
  ASSERT_TRUE(ziv::cvar::SetFlagByName("d3d12_readback_memexport", "false"));
  EXPECT_FALSE(cp.IsReadbackMemexportEnabled(false));  // set by the user: the backend's value
  EXPECT_TRUE(cp.IsReadbackMemexportEnabled(true));
}

// ---- Register packets ----

TEST_F(Pm4Test, Type0WritesConsecutiveOrOneRegisterAndType1WritesTwo) {
  Run({Type0(0x2000, 3), 11, 22, 33, Type0(0x2100, 2, true), 44, 55, Type1(0x100, 0x200), 66, 77, 0x80000000u});
  EXPECT_EQ(reg(0x2000), 11u);
  EXPECT_EQ(reg(0x2001), 22u);
  EXPECT_EQ(reg(0x2002), 33u);
  EXPECT_EQ(reg(0x2100), 55u);
  EXPECT_EQ(reg(0x2101), 0u);
  EXPECT_EQ(reg(0x100), 66u);
  EXPECT_EQ(reg(0x200), 77u);
  EXPECT_EQ(cp->primary_buffer_ends, 1);
}

TEST_F(Pm4Test, ARingWhoseWriteIndexIsBelowTheReadIndexWrapsThroughTheEnd) {
  // Starts two dwords before the end: the packet's payload continues at the ring's start.
  const uint32_t end = Run({Type0(0x2000, 3), 1, 2, 3}, 1022);
  EXPECT_EQ(end, 2u);
  EXPECT_EQ(reg(0x2000), 1u);
  EXPECT_EQ(reg(0x2002), 3u);
}

TEST_F(Pm4Test, ExtendedRegistersAreKeptAndOnlyTheirFirstWriteLogs) {
  Run({Type0(0x6000, 1), 5, Type0(0x6000, 1), 6});
  EXPECT_EQ(reg(0x6000), 6u);
  EXPECT_EQ(reg(0x6001), 0u);
  int logged = 0;
  for (auto& line : Lines()) {
    logged += line == "CommandProcessor::WriteRegister index out of bounds: 24576 (stored as extended register)";
  }
  EXPECT_EQ(logged, 1);
}

TEST_F(Pm4Test, ScratchRegistersAreWrittenBackBigEndianWhenUnmasked) {
  Run({Type0(r::SCRATCH_UMSK, 2), 0b100, 0x00200000, Type0(r::SCRATCH_REG0, 3), 0xA, 0xB, 0xC});
  EXPECT_EQ(GetBig(0x00200008), 0xCu);
  EXPECT_EQ(GetBig(0x00200000), 0u);
  EXPECT_EQ(GetBig(0x00200004), 0u);
}

TEST_F(Pm4Test, GammaRampWritesFillComponentsAndAdvanceTheIndex) {
  ASSERT_TRUE(cp->Initialize());  // fills the ramps (and starts a worker, stopped below)
  cp->Shutdown();
  EXPECT_EQ(cp->gamma_ramp_table()[255] & 0x3FF, 1023u);
  EXPECT_EQ(cp->gamma_ramp_pwl()[127][0], 0x0000FFC0u);
  EXPECT_EQ(cp->gamma_ramp_pwl()[1][2], (0x200u << 16) | ((0xFFFFu / 0x7F) & ~0x3Fu));

  // Mask 7: red, green, blue of entry 5 and the index moves to 6.
  Run({Type0(r::DC_LUT_WRITE_EN_MASK, 1), 7, Type0(r::DC_LUT_RW_INDEX, 1), 5, Type0(r::DC_LUT_SEQ_COLOR, 3, true),
       0x111u << 6, 0x222u << 6, 0x333u << 6});
  EXPECT_EQ(cp->gamma_ramp_table()[5] & 0x3FFFFFFF, (0x111u << 20) | (0x222u << 10) | 0x333u);
  EXPECT_EQ(reg(r::DC_LUT_RW_INDEX), 6u);
  EXPECT_EQ(cp->gamma_table_writes, 3);
  // Mask 0: nothing changes but the index.
  const uint32_t before = cp->gamma_ramp_table()[6];
  Run({Type0(r::DC_LUT_WRITE_EN_MASK, 1), 0, Type0(r::DC_LUT_SEQ_COLOR, 3, true), 1, 2, 3});
  EXPECT_EQ(cp->gamma_ramp_table()[6], before);
  EXPECT_EQ(reg(r::DC_LUT_RW_INDEX), 7u);
  EXPECT_EQ(cp->gamma_table_writes, 3);
  // The index wraps within 8 bits for the table and 7 for the piecewise-linear ramp, keeping its other bits.
  Run({Type0(r::DC_LUT_WRITE_EN_MASK, 1), 7, Type0(r::DC_LUT_RW_INDEX, 1), 0x1FF, Type0(r::DC_LUT_30_COLOR, 1),
       0x3FFFFFFF});
  EXPECT_EQ(reg(r::DC_LUT_RW_INDEX), 0x100u);
  EXPECT_EQ(cp->gamma_ramp_table()[0xFF] & 0x3FFFFFFF, 0x3FFFFFFFu);
  Run({Type0(r::DC_LUT_RW_INDEX, 1), 0x7F, Type0(r::DC_LUT_PWL_DATA, 3, true), 0xFFFFFFFF, 0x12345678, 0});
  EXPECT_EQ(cp->gamma_ramp_pwl()[0x7F][0], 0xFFC0FFC0u);
  EXPECT_EQ(cp->gamma_ramp_pwl()[0x7F][1], 0x12345678u & 0xFFC0FFC0u);
  EXPECT_EQ(reg(r::DC_LUT_RW_INDEX), 0u);
  EXPECT_EQ(cp->gamma_pwl_writes, 3);
}

TEST_F(Pm4Test, CoherencyRequestsStayPendingUntilAWaitPollsTheStatus) {
  Run({Type0(r::COHER_SIZE_HOST, 3), 0x1000, 0x00300000, 0x03000000});
  EXPECT_EQ(reg(r::COHER_STATUS_HOST), 0x83000000u);
  // A register wait on the status makes it coherent first; then status & mask == 0 is met.
  Run({Type3(0x3C, 5), 3, r::COHER_STATUS_HOST, 0, 0x80000000u, 0});
  EXPECT_EQ(reg(r::COHER_STATUS_HOST), 0u);
  EXPECT_TRUE(Logged("Make 00300000 -> 00301000 (4096b) coherent, action = VC | TC"));
}

// ---- Type-3 packets ----

TEST_F(Pm4Test, RegisterPacketsOfType3) {
  cp->WriteRegister(0x10, 0xFFF0);
  cp->WriteRegister(0x11, 0x0F00);
  Run({
      Type3(0x21, 3), 0x12, 0xFFFF, 0x1,                // REG_RMW, immediate operands: reg 0x12 = (0 & FFFF) | 1
      Type3(0x21, 3), 0xC0000010u, 0x11, 0x12,          // REG_RMW, register operands: reg 0x10 = (FFF0 & F00) | 1
      Type3(0x2D, 3), (1u << 16) | 4, 0xAA, 0xBB,       // SET_CONSTANT, fetch constants 4 and 5
      Type3(0x2D, 2), (9u << 16) | 4, 0xCC,             // SET_CONSTANT, unknown type: skipped
      Type3(0x55, 2), 0x2200, 0xDD,                     // SET_CONSTANT2
      Type3(0x56, 3), 0x4010, 0xEE, 0xFF,               // SET_SHADER_CONSTANTS
      Type3(0x46, 2), 0xFFFFFF05u, 0xDEAD,              // EVENT_WRITE
      Type3(0x48, 3), 1, 2, 3,                          // ME_INIT
      Type3(0x26, 1), 0x1234,                           // WAIT_FOR_IDLE
      Type3(0x5E, 1), 0x5678,                           // CONTEXT_UPDATE
      Type3(0x10, 2), Type0(0x2000, 1), 99,             // NOP skips what looks like a packet
      Type3(0x3B, 3), 0, Type0(0x2003, 1), 0x55,        // INVALIDATE_STATE reads one: the rest runs as packets
  });
  EXPECT_EQ(reg(0x2003), 0x55u);
  EXPECT_EQ(reg(0x12), 1u);
  EXPECT_EQ(reg(0x10), 0x0F00u | 1u);
  EXPECT_EQ(reg(0x4804), 0xAAu);
  EXPECT_EQ(reg(0x4805), 0xBBu);
  EXPECT_EQ(reg(0x4904), 0u);
  EXPECT_EQ(reg(0x2200), 0xDDu);
  EXPECT_EQ(reg(0x4010), 0xEEu);
  EXPECT_EQ(reg(0x4011), 0xFFu);
  EXPECT_EQ(reg(r::VGT_EVENT_INITIATOR), 5u);
  EXPECT_EQ(cp->me_init_words(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(reg(0x2000), 0u);
  EXPECT_TRUE(Logged("GPU wait for idle = 00001234"));
  EXPECT_TRUE(Logged("GPU context update = 00005678"));
}

TEST_F(Pm4Test, LoadAluConstantReadsGuestWordsAndIndirectBuffersNest) {
  PutBig(0x00400000, 0x11);
  PutBig(0x00400004, 0x22);
  // Inner buffer: a register write. Outer: the inner buffer, then a write of its own.
  const uint32_t inner = 0x00500000, outer = 0x00500100;
  PutBig(inner, Type0(0x2300, 1));
  PutBig(inner + 4, 0x77);
  PutBig(outer, Type3(0x3F, 2));
  PutBig(outer + 4, inner);
  PutBig(outer + 8, 2);
  PutBig(outer + 12, Type0(0x2301, 1));
  PutBig(outer + 16, 0x88);
  Run({Type3(0x2F, 3), 0x00400000, (0u << 16) | 0x20, 2, Type3(0x37, 2), 0xA0000000u | outer, 5});
  EXPECT_EQ(reg(0x4020), 0x11u);
  EXPECT_EQ(reg(0x4021), 0x22u);
  EXPECT_EQ(reg(0x2300), 0x77u);
  EXPECT_EQ(reg(0x2301), 0x88u);
}

TEST_F(Pm4Test, MemoryPacketsStoreWithTheAddressEndianMode) {
  cp->WriteRegister(0x2400, 0x11223344);
  Run({
      Type3(0x3D, 3), 0x00600000 | 0, 0xAABBCCDD, 0x01020304,  // MEM_WRITE, mode 0: host order
      Type3(0x3D, 2), 0x00600010 | 2, 0xAABBCCDD,              // mode 2: the bytes as in the packet
      Type3(0x3D, 2), 0x00600014 | 1, 0xAABBCCDD,              // mode 1: 8 in 16
      Type3(0x3D, 2), 0x00600018 | 3, 0xAABBCCDD,              // mode 3: 16 in 32
      Type3(0x3E, 2), 0x2400, 0x00600020 | 2,                  // REG_TO_MEM
      Type3(0x58, 3), 0x80000006u, 0x00600030 | 2, 0x999,      // EVENT_WRITE_SHD: the progress counter
      Type3(0x58, 3), 0x00000007u, 0x00600034 | 2, 0x999,      // EVENT_WRITE_SHD: the value
      Type3(0x5A, 2), 0x00000009u, 0x00600040,                 // EVENT_WRITE_EXT
  });
  EXPECT_EQ(GetRaw(0x00600000), 0xAABBCCDDu);
  EXPECT_EQ(GetRaw(0x00600004), 0x01020304u);
  EXPECT_EQ(GetBig(0x00600010), 0xAABBCCDDu);
  EXPECT_EQ(GetRaw(0x00600014), 0xBBAADDCCu);
  EXPECT_EQ(GetRaw(0x00600018), 0xCCDDAABBu);
  EXPECT_EQ(GetBig(0x00600020), 0x11223344u);
  EXPECT_EQ(GetBig(0x00600030), cp->progress_counter());
  EXPECT_EQ(GetBig(0x00600034), 0x999u);
  EXPECT_EQ(reg(r::VGT_EVENT_INITIATOR), 9u);
  const uint8_t extents[12] = {0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(physical(0x00600040), extents, 12), 0);
}

TEST_F(Pm4Test, ConditionalWriteStoresOnlyWhenTheFunctionHolds) {
  PutBig(0x00700000, 5);
  Run({
      Type3(0x45, 6), 0x113, 0x00700000 | 2, 5, 0xFF, 0x00700010 | 2, 0xAB,  // memory == 5: memory write
      Type3(0x45, 6), 0x111, 0x00700000 | 2, 5, 0xFF, 0x00700014 | 2, 0xCD,  // memory < 5: no write
      Type3(0x45, 6), 0x006, 0x2500, 0, 0xFF, 0x2501, 0xEF,                  // register 0 > 0: no write
      Type3(0x45, 6), 0x007, 0x2500, 0, 0xFF, 0x2502, 0x12,                  // always: register write
  });
  EXPECT_EQ(GetBig(0x00700010), 0xABu);
  EXPECT_EQ(GetBig(0x00700014), 0u);
  EXPECT_EQ(reg(0x2501), 0u);
  EXPECT_EQ(reg(0x2502), 0x12u);
}

TEST_F(Pm4Test, InterruptsVizQueriesAndBinMasks) {
  Run({
      Type3(0x54, 1), 0x21,                                      // interrupt: CPU 0 and CPU 5
      Type3(0x23, 1), 0x100 | 33,                                // end viz query 33
      Type3(0x23, 1), 4,                                         // begin viz query 4
      Type3(0x50, 2), 0x1, 0x2, Type3(0x51, 2), 0x3, 0x4,        // bin mask and select
      Type3(0x61, 1), 0xA, Type3(0x62, 1), 0xB,                  // mask high, select low
  });
  EXPECT_EQ(system->interrupts, (std::vector<std::pair<uint32_t, int>>{{1, 0}, {1, 5}}));
  EXPECT_EQ(reg(r::PA_SC_VIZ_QUERY_STATUS_1), 1u << 1);
  EXPECT_EQ(reg(r::VGT_EVENT_INITIATOR), 7u);
  EXPECT_TRUE(Logged("End viz query ID 21"));
  EXPECT_TRUE(Logged("Begin viz query ID 04"));
  EXPECT_EQ(cp->bin_mask(), 0x0000000A00000002ull);
  EXPECT_EQ(cp->bin_select(), 0x000000030000000Bull);
}

TEST_F(Pm4Test, ShaderLoadsFromMemoryAndInline) {
  PutBig(0x00800000, 0xCAFE);
  PutBig(0x00800004, 0xF00D);
  Run({Type3(0x27, 2), 0x00800000 | 1, 2,  // IM_LOAD pixel shader of 2 dwords
       Type3(0x2B, 4), 0, 2, 0x1111, 0x2222});  // IM_LOAD_IMMEDIATE vertex shader
  ASSERT_EQ(cp->shader_loads.size(), 2u);
  EXPECT_EQ(cp->shader_loads[0].stage, 1u);
  EXPECT_EQ(cp->shader_loads[0].guest_address, 0x00800000u);
  EXPECT_EQ(cp->shader_loads[0].words, (std::vector<uint32_t>{__builtin_bswap32(0xCAFE), __builtin_bswap32(0xF00D)}));
  EXPECT_EQ(cp->shader_loads[1].stage, 0u);
  EXPECT_EQ(cp->shader_loads[1].words, (std::vector<uint32_t>{__builtin_bswap32(0x1111), __builtin_bswap32(0x2222)}));
  EXPECT_NE(cp->active_vertex_shader(), nullptr);
  EXPECT_NE(cp->active_pixel_shader(), nullptr);
}

TEST_F(Pm4Test, LoadsAndWritesWithBadSizesOrStagesFailTheBuffer) {
  // An inline size past the packet, a load past physical memory, an unknown stage: each ends the buffer.
  const std::vector<std::vector<uint32_t>> streams = {
      {Type3(0x2B, 3), 0, 5, 0x1111, Type0(0x2000, 1), 1},
      {Type3(0x27, 2), 0x1FFFFFF0u, 0x100, Type0(0x2000, 1), 1},
      {Type3(0x27, 2), 0x00800000 | 2, 1, Type0(0x2000, 1), 1},
      // Constants and memory writes that would pass the end of physical memory.
      {Type3(0x2F, 3), 0x1FFFFFF0u, 0, 0x100, Type0(0x2000, 1), 1},
      {Type3(0x3D, 3), 0x1FFFFFFCu, 1, 2, Type0(0x2000, 1), 1},
  };
  auto failures = [&] {
    int n = 0;
    for (auto& line : Lines()) n += line == "**** PRIMARY RINGBUFFER: Failed to execute packet.";
    return n;
  };
  for (size_t i = 0; i < streams.size(); ++i) {
    Run(streams[i]);
    EXPECT_EQ(reg(0x2000), 0u) << i;
    EXPECT_EQ(failures(), int(i + 1)) << i;
  }
  EXPECT_EQ(cp->active_vertex_shader(), nullptr);
}

TEST_F(Pm4Test, SwapIssuesTheFrontBufferAndCountsProgress) {
  const uint32_t before = cp->progress_counter();
  Run({Type3(0x64, 6), 0x54414721, 0x1F000000, 1280, 720, 0, 0});
  ASSERT_EQ(cp->swaps.size(), 1u);
  EXPECT_EQ(cp->swaps[0].address, 0x1F000000u);
  EXPECT_EQ(cp->swaps[0].width, 1280u);
  EXPECT_EQ(cp->swaps[0].height, 720u);
  EXPECT_EQ(cp->progress_counter(), before + 1);
}

TEST_F(Pm4Test, OcclusionEventWritesTheFakeCountUnlessItIsNegative) {
  const uint32_t block = 0x00900000;
  auto arm = [&](int marked_word) {
    for (int i = 0; i < 8; ++i) PutBig(block + i * 4, 0x55555555);
    PutBig(block + marked_word * 4, 0xFFFFFEED);
  };
  cp->WriteRegister(r::RB_SAMPLE_COUNT_ADDR, block);
  for (int marked : {2, 4}) {
    arm(marked);
    Run({Type3(0x5B, 1), 0x15});
    EXPECT_EQ(reg(r::VGT_EVENT_INITIATOR), 0x15u);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(GetRaw(block + i * 4), (i == 0 || i == 4) ? 1000u : 0u) << marked << " " << i;
    }
  }
  ziv::cvar::SetFlagByName("query_occlusion_fake_sample_count", "-1");
  arm(2);
  Run({Type3(0x5B, 1), 0x15});
  EXPECT_EQ(GetBig(block), 0x55555555u);
  ziv::cvar::SetFlagByName("query_occlusion_fake_sample_count", "1000");
}

// ---- Predication ----

TEST_F(Pm4Test, PredicatedPacketsRunOnlyWhenBinsMatchAndSwapsNever) {
  Run({Type3(0x2D, 2, true), (4u << 16) | 0x10, 1,                  // default mask & select: runs
       Type3(0x64, 4, true), 0, 0x1000, 64, 64});                   // a predicated swap: skipped
  EXPECT_EQ(reg(0x2010), 1u);
  EXPECT_TRUE(cp->swaps.empty());
  Run({Type3(0x50, 2), 0, 0xF0, Type3(0x51, 2), 0, 0x0F,            // mask & select == 0
       Type3(0x2D, 2, true), (4u << 16) | 0x11, 2,                  // skipped
       Type3(0x2D, 2, false), (4u << 16) | 0x12, 3});               // not predicated: runs
  EXPECT_EQ(reg(0x2011), 0u);
  EXPECT_EQ(reg(0x2012), 3u);
}

TEST_F(Pm4Test, EachBinHalfPacketReplacesOnlyItsHalfAndFeedsPredication) {
  const struct {
    uint32_t opcode;
    uint64_t mask, select;
  } cases[] = {
      {0x60, 0x111111110000000Eull, 0x3333333344444444ull},
      {0x61, 0x0000000E22222222ull, 0x3333333344444444ull},
      {0x62, 0x1111111122222222ull, 0x333333330000000Eull},
      {0x63, 0x1111111122222222ull, 0x0000000E44444444ull},
  };
  for (const auto& c : cases) {
    Run({Type3(0x50, 2), 0x11111111, 0x22222222, Type3(0x51, 2), 0x33333333, 0x44444444, Type3(c.opcode, 1), 0xE});
    EXPECT_EQ(cp->bin_mask(), c.mask) << std::hex << c.opcode;
    EXPECT_EQ(cp->bin_select(), c.select) << std::hex << c.opcode;
  }
  // Masks that meet only in the high halves, set by the low-mask and high-select packets.
  Run({Type3(0x50, 2), 0x1, 0xFF, Type3(0x51, 2), 0x0, 0xFF,
       Type3(0x60, 1), 0, Type3(0x2D, 2, true), (4u << 16) | 0x13, 4,   // mask & select == 0: skipped
       Type3(0x63, 1), 1, Type3(0x2D, 2, true), (4u << 16) | 0x14, 5}); // high bits meet: runs
  EXPECT_EQ(reg(0x2013), 0u);
  EXPECT_EQ(reg(0x2014), 5u);
}

// ---- Waits ----

TEST_F(Pm4Test, WaitsOnMemoryAndRegistersEndWhenMetOrWhenTheWorkerStops) {
  PutBig(0x00A00000, 7);
  cp->WriteRegister(0x2600, 3);
  Run({Type3(0x3C, 5), 0x13, 0x00A00000 | 2, 7, 0xFF, 0x10,   // memory == 7: met
       Type3(0x3C, 5), 0x05, 0x2600, 3, 0xFF, 0x1000,          // register >= 3: met
       Type0(0x2000, 1), 1});
  EXPECT_EQ(reg(0x2000), 1u);
  // Unmet while the worker is not running: the wait gives up and ends the buffer.
  Run({Type3(0x3C, 5), 0x13, 0x00A00000 | 2, 8, 0xFF, 0x10, Type0(0x2001, 1), 1});
  EXPECT_EQ(reg(0x2001), 0u);

  // A running wait sees a guest store made on another thread.
  cp->set_worker_running(true);
  std::thread guest([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PutBig(0x00A00000, 8);
  });
  Run({Type3(0x3C, 5), 0x13, 0x00A00000 | 2, 8, 0xFF, 0x100, Type0(0x2002, 1), 1});
  guest.join();
  cp->set_worker_running(false);
  EXPECT_EQ(reg(0x2002), 1u);
}

// ---- Draws ----

TEST_F(Pm4Test, DrawPacketsDecodeTheInitiatorAndTheIndexBuffer) {
  Run({
      // DRAW_INDX, DMA, 32-bit indices, triangle list, 6 indices, endian 2.
      Type3(0x22, 4), 0, (6u << 16) | (1u << 11) | 4, 0x01000003, (2u << 30) | 6,
      // DRAW_INDX_2, auto index, rectangle list, major mode 1, 3 vertices, one payload dword skipped.
      Type3(0x36, 2), (3u << 16) | (1u << 8) | (2u << 6) | 8, 0xDEAD,
      // Immediate indices: logged and dropped; the next packet runs.
      Type3(0x36, 2), (3u << 16) | (1u << 6) | 4, 0x00010002,
      Type0(0x2000, 1), 1,
  });
  ASSERT_EQ(cp->draws.size(), 2u);
  EXPECT_EQ(cp->draws[0].primitive_type, 4u);
  EXPECT_EQ(cp->draws[0].index_count, 6u);
  ASSERT_TRUE(cp->draws[0].has_index_buffer);
  EXPECT_EQ(cp->draws[0].index_buffer.format, ziv::graphics::xenos::IndexFormat::kInt32);
  EXPECT_EQ(cp->draws[0].index_buffer.guest_base, 0x01000000u);
  EXPECT_EQ(cp->draws[0].index_buffer.endianness, ziv::graphics::xenos::Endian::k8in32);
  EXPECT_EQ(cp->draws[0].index_buffer.length, 24u);
  EXPECT_FALSE(cp->draws[0].major_mode_explicit);
  EXPECT_EQ(reg(reg::VGT_DMA_BASE), 0x01000003u);
  EXPECT_EQ(cp->draws[1].primitive_type, 8u);
  EXPECT_FALSE(cp->draws[1].has_index_buffer);
  EXPECT_TRUE(cp->draws[1].major_mode_explicit);
  EXPECT_TRUE(Logged("PM4_DRAW_INDX_2: Using immediate vertex indices, which are not supported yet."));
  EXPECT_EQ(reg(0x2000), 1u);
}

TEST_F(Pm4Test, DrawsAreSkippedByTheVizQueryFailedInTheBackendOrTooSmall) {
  cp->WriteRegister(r::PA_SC_VIZ_QUERY, 0x81);
  Run({Type3(0x36, 1), (3u << 16) | (2u << 6) | 4});
  EXPECT_TRUE(cp->draws.empty());
  cp->WriteRegister(r::PA_SC_VIZ_QUERY, 0x01);
  cp->draw_result = false;
  Run({Type3(0x36, 1), (3u << 16) | (2u << 6) | 4, Type0(0x2000, 1), 1});
  EXPECT_EQ(cp->draws.size(), 1u);
  EXPECT_TRUE(Logged("PM4_DRAW_INDX_2(3, 4, 2): Failed in backend (major_mode=0, explicit_major=false"));
  EXPECT_EQ(reg(0x2000), 1u);
  Run({Type3(0x22, 1), 0, Type0(0x2001, 1), 1});
  EXPECT_TRUE(Logged("PM4_DRAW_INDX: Packet too small, can't read VGT_DRAW_INITIATOR"));
  Run({Type3(0x22, 3), 0, (3u << 16) | 4, 0x1000, Type0(0x2001, 1), 1});
  EXPECT_TRUE(Logged("PM4_DRAW_INDX: Packet too small, can't read VGT_DMA_SIZE"));
  EXPECT_EQ(reg(0x2001), 0u);
}

// ---- Malformed streams ----

TEST_F(Pm4Test, CountsPastTheRingUnknownOpcodesAndBadBuffersAreLoggedAndSurvived) {
  Run({Type3(0x2D, 200), 0});
  EXPECT_TRUE(Logged("ExecutePacketType3 overflow (read count 00000004, packet count 00000320)"));
  Run({Type0(0x2000, 9), 1});
  EXPECT_TRUE(Logged("ExecutePacketType0 overflow (read count 00000004, packet count 00000024)"));
  Run({Type3(0x7A, 1), 0});
  EXPECT_TRUE(Logged("Unimplemented GPU OPCODE: 0x7A\t\tCOUNT: 1"));
  // An indirect buffer of length 0 is nothing; one past physical memory is refused; one that calls itself stops
  // at the nesting limit.
  const uint32_t self = 0x00B00000;
  PutBig(self, Type3(0x3F, 2));
  PutBig(self + 4, self);
  PutBig(self + 8, 3);
  Run({Type3(0x3F, 2), 0x00C00000, 0, Type3(0x3F, 2), 0x1FFFFF00, 0x1000, Type3(0x3F, 2), self, 3,
       Type0(0x2000, 1), 1});
  EXPECT_TRUE(Logged("Indirect buffer at 1FFFFF00 (4096 dwords) is not in physical memory; skipped"));
  EXPECT_TRUE(Logged("Indirect buffer at 00B00000 nested more than 2 levels deep; skipped"));
  EXPECT_EQ(reg(0x2000), 1u);
}

TEST_F(Pm4Test, ARingOutsidePhysicalMemoryOrOfAnImpossibleSizeIsSkipped) {
  cp->InitializeRingBuffer(0x1FFFF000, 12);  // 32 KiB from 4 KiB before the end
  EXPECT_EQ(cp->ExecutePrimaryBuffer(0, 16), 16u);
  EXPECT_TRUE(Logged("Primary ring at 1FFFF000 (32768 bytes) is not in physical memory"));
  cp->InitializeRingBuffer(kRing, 40);
  EXPECT_EQ(cp->primary_ring_bytes(), 0u);
  EXPECT_EQ(cp->ExecutePrimaryBuffer(0, 16), 16u);
}

TEST_F(Pm4Test, RandomStreamsNeverCrash) {
  std::mt19937 random(19);
  cp->WriteRegister(r::PA_SC_VIZ_QUERY, 0);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint32_t> words(1 + random() % 200);
    for (auto& w : words) {
      // Mostly plausible headers with small counts, to reach deep into the packet handlers.
      const uint32_t pick = random() % 4;
      w = pick == 0 ? Type3(random() % 0x80, 1 + random() % 8, random() & 1)
                    : pick == 1 ? (random() & 0x3FFF7FFFu) : uint32_t(random());
    }
    Run(words, random() % 1024);
  }
  SUCCEED();
}

// ---- The worker thread and the graphics system ----

TEST_F(Pm4Test, TheWorkerRunsTheRingToTheWritePointerAndWritesTheReadPointerBack) {
  ziv::system::KernelState kernel(&memory, nullptr);
  system->kernel_state = &kernel;
  ASSERT_EQ(system->SetupGuestGpu(nullptr, &kernel), 0u);
  auto* worker = static_cast<RecordingCommandProcessor*>(system->command_processor());
  system->InitializeRingBuffer(kRing, kRingSizeLog2);
  system->EnableReadPointerWriteBack(0x00D00000, 4);
  PutBig(0x00D00000, 0xFFFFFFFF);
  const std::vector<uint32_t> words = {Type0(0x2000, 1), 42, Type3(0x7A, 1), 0, Type0(0x2001, 1), 43};
  for (size_t i = 0; i < words.size(); ++i) PutBig(kRing + uint32_t(i) * 4, words[i]);
  std::atomic<int> ran_on_worker{0};
  worker->CallInThread([&] { ran_on_worker = 1; });
  // Through the register window, as the guest moves the write pointer.
  system->WriteRegister(r::CP_RB_WPTR << 2, uint32_t(words.size()));
  for (int i = 0; i < 2000 && GetBig(0x00D00000) != words.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Written back after the failed packet too; the packets after the failure were not run.
  EXPECT_EQ(GetBig(0x00D00000), words.size());
  EXPECT_EQ(worker->ReadRegister(0x2000), 42u);
  EXPECT_EQ(worker->ReadRegister(0x2001), 0u);
  EXPECT_EQ(ran_on_worker.load(), 1);
  EXPECT_EQ(system->register_file()->values[r::CP_RB_WPTR], words.size());

  // A post-effect change reaches the worker through its queue, in order with other queued work.
  worker->SetDesiredSwapPostEffect(ziv::graphics::SwapPostEffect::kFxaaExtreme);
  std::atomic<int> applied{-1};
  worker->CallInThread([&] { applied = int(worker->applied_swap_post_effect()); });
  for (int i = 0; i < 2000 && applied.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(applied.load(), 2);
  system->Shutdown();
  EXPECT_EQ(system->command_processor(), nullptr);
}

// The guest's interrupt routine, run by the graphics system on "GPU VSync".
std::atomic<int> g_vertical_blanks{0};
std::atomic<uint64_t> g_interrupt_arguments{0};
PPC_FUNC(GuestInterruptRoutine) {
  g_interrupt_arguments.store(ctx.r3.u64 << 32 | ctx.r4.u32);
  g_vertical_blanks.fetch_add(1);
}
const PPCFuncMapping kInterruptTable[] = {{0x82100000, GuestInterruptRoutine}, {0, nullptr}};
const PPCImageInfo kInterruptImage = {0x820F0000, 0x0081F5B8, 0x82000000, 0x009E0000, kInterruptTable, {}};

// The base graphics system's own interrupt delivery (the fixture's records interrupts in place of running them).
class DeliveringGraphicsSystem final : public ziv::graphics::GraphicsSystem {
 public:
  std::string GetBackendName() const override { return "test"; }
  ziv::system::KernelState* kernel_state = nullptr;

 protected:
  std::unique_ptr<ziv::ui::GraphicsProvider> CreateProvider(ziv::ui::WindowedAppContext*) override { return nullptr; }
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override {
    return std::make_unique<RecordingCommandProcessor>(this, kernel_state);
  }
};

// The guest sets its routine while "GPU VSync" already runs; blanks reach the routine with the source and its
// argument, and shutting down stops the blanks before the command processor they count on goes.
TEST_F(Pm4Test, VerticalBlanksRunTheRoutineTheGuestSetWhileTheyRunUntilShutdown) {
  ziv::runtime::FunctionDispatcher dispatcher;
  ASSERT_TRUE(dispatcher.Install(kInterruptImage, memory));
  ziv::system::KernelState kernel(&memory, &dispatcher);
  DeliveringGraphicsSystem graphics;
  graphics.kernel_state = &kernel;
  ASSERT_EQ(graphics.SetupGuestGpu(&dispatcher, &kernel), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  g_vertical_blanks = 0;
  graphics.SetInterruptCallback(0x82100000, 0x1234);
  for (int i = 0; i < 2000 && g_vertical_blanks.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(g_vertical_blanks.load(), 3);
  EXPECT_EQ(g_interrupt_arguments.load(), 0x1234u) << "source 0, then the guest's argument";
  EXPECT_GE(graphics.command_processor()->progress_counter(), 3u);
  // Blanks go on, unobserved, up to the shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  graphics.Shutdown();
  const int after_shutdown = g_vertical_blanks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(g_vertical_blanks.load(), after_shutdown);
}

TEST_F(Pm4Test, PresentationSetUpFailuresAndTheReversedCallOrderAreRefused) {
  using Kind = TestGraphicsSystem::ProviderKind;
  EXPECT_EQ(system->SetupPresentation(nullptr), 0xC0000001u);
  EXPECT_TRUE(Logged("Unable to create graphics provider"));
  TestGraphicsSystem no_presenter(&memory);
  no_presenter.provider_kind = Kind::kWithoutPresenter;
  EXPECT_EQ(no_presenter.SetupPresentation(nullptr), 0xC0000001u);
  EXPECT_TRUE(Logged("Unable to create presenter"));
  TestGraphicsSystem windowed(&memory);
  windowed.provider_kind = Kind::kWithPresenter;
  EXPECT_EQ(windowed.SetupPresentation(nullptr), 0u);
  EXPECT_TRUE(windowed.HasPresenter());
  EXPECT_EQ(windowed.SetupPresentation(nullptr), 0u);

  // Headless guest GPU first: presentation afterwards is the reversed order.
  ziv::system::KernelState kernel(&memory, nullptr);
  TestGraphicsSystem headless(&memory);
  headless.provider_kind = Kind::kWithPresenter;
  headless.kernel_state = &kernel;
  ASSERT_EQ(headless.SetupGuestGpu(nullptr, &kernel), 0u);
  EXPECT_NE(headless.GetProvider(), nullptr);
  EXPECT_EQ(headless.SetupPresentation(nullptr), 0xC0000001u);
  EXPECT_TRUE(Logged("SetupPresentation called after headless SetupGuestGpu; call order is reversed"));
  EXPECT_FALSE(headless.HasPresenter());
  headless.Shutdown();
}

TEST_F(Pm4Test, TheRegisterWindowAnswersDisplayRegistersAndStoresOthers) {
  EXPECT_EQ(system->ReadRegister(0x0F00 << 2), 0x08100748u);
  EXPECT_EQ(system->ReadRegister(r::RB_BC_CONTROL << 2), 0x0000200Eu);
  EXPECT_EQ(system->ReadRegister(r::D1MODE_V_COUNTER << 2), 720u);
  EXPECT_EQ(system->ReadRegister(r::D1MODE_VBLANK_VLINE_STATUS << 2), 1u);
  EXPECT_EQ(system->ReadRegister(r::AVIVO_D1MODE_VIEWPORT_SIZE << 2), (1280u << 16) | 720u);
  system->WriteRegister(0x7FC80000u | (0x2010 << 2), 0x1234);
  EXPECT_EQ(system->ReadRegister(0x2010 << 2), 0x1234u);
  EXPECT_TRUE(Logged("Unknown GPU register 2010 write: 00001234"));
}

TEST(GraphicsSystemRules, SwapPostEffectNamesAndVerticalBlankPeriods) {
  using ziv::graphics::SwapPostEffect;
  EXPECT_EQ(ziv::graphics::ParseSwapPostEffect("FXAA-EXTREME"), SwapPostEffect::kFxaaExtreme);
  EXPECT_EQ(ziv::graphics::ParseSwapPostEffect("extreme"), SwapPostEffect::kFxaaExtreme);
  EXPECT_EQ(ziv::graphics::ParseSwapPostEffect("Fxaa"), SwapPostEffect::kFxaa);
  EXPECT_EQ(ziv::graphics::ParseSwapPostEffect("smaa"), SwapPostEffect::kNone);
  EXPECT_EQ(ziv::graphics::VerticalBlankPeriod(49'875'000, 60.0f, true), 831'250u);
  EXPECT_EQ(ziv::graphics::VerticalBlankPeriod(49'875'000, 0.5f, true), 49'875'000u);  // below 1 Hz: once a second
  EXPECT_EQ(ziv::graphics::VerticalBlankPeriod(49'875'000, 60.0f, false), 49'875u);    // vsync off: every ms
  EXPECT_EQ(ziv::graphics::VerticalBlankPeriod(500, 60.0f, false), 1u);
}

TEST_F(Pm4Test, AStallRaisesOneVerticalBlankPerPeriodThatPassed) {
  uint64_t last = 1000;
  EXPECT_EQ(system->RaiseDueVerticalBlanks(1099, 100, &last), 0u);
  EXPECT_EQ(system->RaiseDueVerticalBlanks(1350, 100, &last), 3u);
  EXPECT_EQ(last, 1300u);
  EXPECT_EQ(system->interrupts.size(), 3u);
  EXPECT_EQ(system->interrupts[0], (std::pair<uint32_t, int>{0, 2}));
}

}  // namespace
}  // namespace cp_test
