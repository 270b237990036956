// The game's pause seen from the host: which state pointers are read, how pause sessions are numbered and logged,
// and the menu model's latch over the sessions.
#include "graphics/options_hooks.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include "log_lines.h"
#include "base/memory.h"
#include "cpu/ppc/guest_abi.h"

namespace {

using namespace aerolith::graphics;

GuestMemoryReader MapReader(std::map<uint32_t, uint32_t> words, std::vector<uint32_t>* reads = nullptr) {
  return [words = std::move(words), reads](uint32_t address) -> std::optional<uint32_t> {
    if (reads) reads->push_back(address);
    auto it = words.find(address);
    if (it == words.end()) return std::nullopt;
    return it->second;
  };
}

TEST(GuestPauseTest, OnlyAStatePointerInsideGuestSpaceIsFollowed) {
  struct Case {
    uint32_t pointer;
    bool follows;
  };
  const Case cases[] = {{0, false},          {0xFFFC, false},     {0x10000, true},      {0x82040002, false},
                        {0xFFFFFFB0, true},  {0xFFFFFFB4, false}, {0xFFFFFFFC, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.pointer);
    std::vector<uint32_t> reads;
    const auto state = ReadGuestPauseState(
        MapReader({{kGuestStatePointerAddress, c.pointer}, {c.pointer + 72, 4}}, &reads));
    EXPECT_EQ(reads.size(), c.follows ? 2u : 1u);
    EXPECT_EQ(state.valid, c.follows);
    EXPECT_EQ(state.paused, c.follows);
    EXPECT_EQ(state.context, c.follows ? c.pointer : 0u);
  }
  // An unreadable pointer word or state word: the empty state.
  EXPECT_FALSE(ReadGuestPauseState(MapReader({})).valid);
  EXPECT_FALSE(ReadGuestPauseState(MapReader({{kGuestStatePointerAddress, 0x82040000}})).valid);
  const auto running = ReadGuestPauseState(MapReader({{kGuestStatePointerAddress, 0x82040000}, {0x82040048, 1}}));
  EXPECT_TRUE(running.valid);
  EXPECT_FALSE(running.paused);
  EXPECT_EQ(running.state, 1u);
}

TEST(GuestPauseTest, TheReaderReportsAnUnreadablePageInsteadOfFaulting) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  auto* block = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(block, MAP_FAILED);
  ASSERT_EQ(mprotect(block + page, page, PROT_NONE), 0);
  const uint32_t word = __builtin_bswap32(0x12345678u);
  std::memcpy(block + 8, &word, 4);
  const GuestMemoryReader read = MakeGuestMemoryReader(block);
  EXPECT_EQ(read(8), 0x12345678u);
  EXPECT_FALSE(read(uint32_t(page)).has_value());
  EXPECT_FALSE(read(uint32_t(page - 2)).has_value());  // a read that runs into the page
  munmap(block, 2 * page);
}

class PauseSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    ResetGuestPauseState();
  }
  void SetState(uint32_t context, uint32_t value) {
    ppc_store_u32(memory.virtual_membase(), kGuestStatePointerAddress, context);
    ppc_store_u32(memory.virtual_membase(), context + kGuestStateWordOffset, value);
  }
  std::vector<std::string> PauseLines() { return log.Starting("native graphics guest pause"); }
  ziv::memory::Memory memory;
  ziv::graphics::test::LogLines log;
};

TEST_F(PauseSessions, EachPauseStartsASessionAndEachTransitionLogsOnce) {
  const uint64_t start = GetGuestPauseSnapshot().session;
  struct Step {
    uint32_t context;
    uint32_t state;
    bool reset;  // ResetGuestPauseState instead of an observation
    uint64_t session;  // relative to the start
    bool paused;
    const char* logged;  // null: nothing
  };
  const Step steps[] = {
      {0x82040000, 1, false, 0, false, nullptr},
      {0x82040000, 4, false, 1, true, "paused=true session={} valid=true context=82040000 state=4"},
      {0x82040000, 4, false, 1, true, nullptr},  // observed twice: same session, logged once
      {0x82040000, 2, false, 1, false, "paused=false session={} valid=true context=82040000 state=2"},
      {0x82040000, 4, false, 2, true, "paused=true session={} valid=true context=82040000 state=4"},
      {0x82050000, 4, false, 3, true, "paused=true session={} valid=true context=82050000 state=4"},  // new object
      {0, 0, true, 3, false, nullptr},  // the reset logs nothing and keeps the number
      {0x82050000, 4, false, 4, true, "paused=true session={} valid=true context=82050000 state=4"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << std::hex << step.context << " " << step.state << " reset " << step.reset);
    const size_t before = PauseLines().size();
    if (step.reset) {
      ResetGuestPauseState();
    } else {
      SetState(step.context, step.state);
      ObservePause(memory.virtual_membase());
    }
    const GuestPauseSnapshot snapshot = GetGuestPauseSnapshot();
    EXPECT_EQ(snapshot.session, start + step.session);
    EXPECT_EQ(snapshot.paused, step.paused);
    EXPECT_TRUE(snapshot.pause_source);
    EXPECT_FALSE(snapshot.open_request);
    const auto lines = PauseLines();
    ASSERT_EQ(lines.size(), before + (step.logged ? 1 : 0));
    if (step.logged) {
      EXPECT_EQ(lines.back(), "native graphics guest pause: " +
                                  fmt::format(fmt::runtime(step.logged), start + step.session));
    }
  }
}

GuestPauseSnapshot Paused(uint64_t session, bool open_request = true) { return {session, true, open_request, true}; }

TEST(GraphicsOptionsMenuTest, OpensOncePerLatchAndClosesWithItsSession) {
  auto options = std::make_shared<GraphicsOptions>();
  GraphicsOptionsMenu menu(options);
  using M = GraphicsOptionsMenu;
  EXPECT_FALSE(menu.Open({0, true, true, true}));      // no session yet
  EXPECT_FALSE(menu.Open({1, false, true, true}));     // not paused
  EXPECT_FALSE(menu.Open(Paused(1, false)));           // no open request
  EXPECT_FALSE(menu.Open({1, true, true, false}));     // not from the pause
  ASSERT_TRUE(menu.Open(Paused(1)));
  EXPECT_TRUE(menu.IsLatched());
  // Held from opening: nothing happens until every input is released.
  menu.SetButtons(0, M::kDown, true);
  menu.Update();
  menu.Select(4);
  EXPECT_EQ(menu.GetState().row, 0u);
  menu.SetButtons(0, 0, false);
  menu.Update();  // arms
  menu.SetButtons(1, M::kUp, true);
  menu.Update();
  EXPECT_EQ(menu.GetState().row, 10u);  // up from row 0 wraps
  menu.SetButtons(1, M::kUp, true);
  menu.Update();
  EXPECT_EQ(menu.GetState().row, 10u);  // held, not pressed again
  menu.SetButtons(1, M::kClose, true);
  menu.Update();
  EXPECT_FALSE(menu.GetState().open);
  // Closed but latched while the close button is held; released, a new Open works.
  EXPECT_FALSE(menu.Open(Paused(1)));
  menu.Update();
  EXPECT_TRUE(menu.IsLatched());
  menu.SetButtons(1, 0, false);
  menu.Update();
  EXPECT_FALSE(menu.IsLatched());
  ASSERT_TRUE(menu.Open(Paused(1)));
  // A snapshot of the same paused session keeps it open; another session, or leaving the pause, closes it.
  menu.OnPauseSnapshot(Paused(1, false));
  EXPECT_TRUE(menu.GetState().open);
  menu.OnPauseSnapshot(Paused(2, false));
  EXPECT_FALSE(menu.GetState().open);
}

TEST(GraphicsOptionsMenuTest, ChangingAValueRequestsItThroughTheModel) {
  auto options = std::make_shared<GraphicsOptions>();
  const uint64_t backend = options->BeginBackend(0);
  GraphicsBackendReport report;
  report.sequence = 1;
  for (auto& row : report.rows) row = {true, true, ""};
  report.rows[7] = {false, false, "not here"};
  ASSERT_TRUE(options->PublishBackendReport(backend, report));
  GraphicsOptionsMenu menu(options);
  ASSERT_TRUE(menu.Open(Paused(1)));
  menu.Update();  // arms
  menu.SetButtons(0, GraphicsOptionsMenu::kRight, true);
  menu.Update();
  EXPECT_EQ(options->Snapshot().requested[0], 1);  // rt_shadows on
  menu.Select(1);
  menu.ChangeValue(+1);  // softness needs rt_shadows applied
  EXPECT_EQ(options->Snapshot().requested[1], 1);
  menu.Select(7);
  menu.ChangeValue(+1);  // an unusable row is refused by the model
  EXPECT_EQ(options->Snapshot().requested[7], 0);
  menu.Select(6);
  menu.ChangeValue(-1);
  EXPECT_EQ(options->Snapshot().requested[6], 0);
}

TEST(GraphicsOptionsMenuTest, CannotBeBuiltWithoutOptions) {
  try {
    GraphicsOptionsMenu menu(nullptr);
    FAIL() << "built without options";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "GraphicsOptionsMenu requires shared options");
  }
  // The shared menu is built over the shared options.
  EXPECT_NE(SharedGraphicsOptionsMenu(), nullptr);
  EXPECT_EQ(SharedGraphicsOptions(), SharedGraphicsOptions());
}

namespace controller_path {

using Pad = ziv::input::X_INPUT_GAMEPAD;
using M = GraphicsOptionsMenu;

Pad ButtonsOnly(uint16_t buttons) { return {buttons, 0, 0, 0, 0, 0, 0}; }

TEST(GraphicsMenuControllerTest, APadGivesTheMenusDirectionAndCloseBits) {
  const struct {
    Pad pad;
    uint32_t bits;
    bool active;
  } cases[] = {
      {ButtonsOnly(0), 0, false},
      {ButtonsOnly(0x0001), M::kUp, true},
      {ButtonsOnly(0x0002), M::kDown, true},
      {ButtonsOnly(0x0004), M::kLeft, true},
      {ButtonsOnly(0x0008), M::kRight, true},
      {ButtonsOnly(0x2000), M::kClose, true},  // B
      {ButtonsOnly(0x8000), 0, true},          // Y only opens
      {{0, 0, 0, 0, 7850, 0, 0}, M::kUp, true},
      {{0, 0, 0, 0, 7849, 0, 0}, 0, false},  // inside the dead zone
      {{0, 0, 0, 0, -7850, 0, 0}, M::kDown, true},
      {{0, 0, 0, 0, -7849, 0, 0}, 0, false},
      {{0, 0, 0, -7850, 0, 0, 0}, M::kLeft, true},
      {{0, 0, 0, 7850, 0, 0, 0}, M::kRight, true},
      {{0, 0, 0, 0, 0, 7850, 0}, 0, true},  // the right stick is in use, not a direction
      {{0, 0, 0, 0, 0, 0, -7850}, 0, true},
      {{0, 30, 30, 0, 0, 0, 0}, 0, false},
      {{0, 31, 0, 0, 0, 0, 0}, 0, true},
      {{0, 0, 31, 0, 0, 0, 0}, 0, true},
      {{0x0001, 0, 0, 0, -7850, 0, 0}, M::kUp | M::kDown, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.pad.buttons << " " << std::dec << c.pad.thumb_lx << " "
                                    << c.pad.thumb_ly << " " << c.pad.thumb_rx << " " << c.pad.thumb_ry << " "
                                    << int(c.pad.left_trigger) << " " << int(c.pad.right_trigger));
    const GraphicsMenuControls controls = GraphicsMenuControllerBits(c.pad);
    EXPECT_EQ(controls.bits, c.bits);
    EXPECT_EQ(controls.active, c.active);
  }
}

// The shared menu opens on a press of Y during a pause once Y has been seen up in it; the pad also drives the menu
// as its second controller, and leaving the pause closes it.
TEST(GraphicsMenuControllerTest, YPressedDuringAPauseOpensTheSharedMenu) {
  const auto menu = SharedGraphicsOptionsMenu();
  ResetGuestPauseState();
  menu->Close();
  menu->SetButtons(0, 0, false);
  OnGraphicsMenuController(ButtonsOnly(0));
  menu->Update();  // released: unlatched
  ASSERT_FALSE(menu->IsLatched());
  const Pad y = ButtonsOnly(0x8000), none = ButtonsOnly(0);

  OnGraphicsMenuController(none);
  OnGraphicsMenuController(y);
  EXPECT_FALSE(menu->GetState().open);  // the game runs
  RecordGuestPauseState({true, true, 0x82040000, 4});
  OnGraphicsMenuController(y);
  EXPECT_FALSE(menu->GetState().open);  // held from before the pause
  OnGraphicsMenuController(none);
  OnGraphicsMenuController(y);
  ASSERT_TRUE(menu->GetState().open);
  EXPECT_EQ(menu->GetState().session, GetGuestPauseSnapshot().session);
  OnGraphicsMenuController(none);
  menu->Update();  // arms
  OnGraphicsMenuController(ButtonsOnly(0x0002));
  menu->Update();
  EXPECT_EQ(menu->GetState().row, 1u);
  RecordGuestPauseState({true, false, 0x82040000, 1});
  EXPECT_FALSE(menu->GetState().open);
  OnGraphicsMenuController(none);
  OnGraphicsMenuController(y);
  EXPECT_FALSE(menu->GetState().open);  // not paused
}

}  // namespace controller_path

}  // namespace
