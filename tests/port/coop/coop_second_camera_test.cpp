/*
 * Runs the title's step functions against freshly built guest memory and checks how P2's own
 * camera is created, published and used by the actor, idle, transport and status hooks. The
 * fixture sets the flags, installs the hooks and drives frames; a join is a toggle request that
 * the next frame's script step carries out. Results are read back from three places: big-endian
 * words in guest memory, the snapshot copied by the coop API, and captured log lines. Memory is
 * new for each fixture test, but flags and the gates evaluated from them belong to the process.
 * The CoopSecondCameraRules tests call the pure helpers directly and need no guest memory.
 */
#include "coop_second_camera.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "coop_camera_transport.h"
#include "coop_idle.h"
#include "coop_lua.h"
#include "coop_split.h"
#include "coop_status.h"
#include "aerolith_pch.h"
#include "cpu/function_dispatcher.h"
#include "cpu/ppc/ppc_image.h"
#include "kernel/kernel_state.h"

PPC_EXTERN_FUNC(sub_820F0800);  // the title's script update
PPC_EXTERN_FUNC(sub_820F0880);  // the title's camera step
PPC_EXTERN_FUNC(sub_820F0A90);  // the title's camera mode update
PPC_EXTERN_FUNC(sub_820F0900);  // the title's actor step
PPC_EXTERN_FUNC(sub_820F0980);  // the title's idle step
PPC_EXTERN_FUNC(sub_820F0A00);  // the title's view step

namespace {

namespace coop = aerolith::coop;

constexpr uint32_t kPrimary = 0x82920000;
// Address of the scratch words that the aim steps borrow; the first test reads the word at +12 to
// see that it is zero again after a frame.
constexpr uint32_t kAimScratch = 0x82922000 + 3104;

uint64_t g_now = 0;
uint64_t FakeNow() { return g_now; }

// Guest memory and view records are big-endian, so the word is byte-swapped before its bits are
// taken as a float. The memcpy lets the offset be unaligned.
float Be(const uint8_t* bytes, size_t offset) {
  uint32_t raw;
  std::memcpy(&raw, bytes + offset, 4);
  return std::bit_cast<float>(__builtin_bswap32(raw));
}
uint32_t BeWord(const uint8_t* bytes, size_t offset) {
  uint32_t raw;
  std::memcpy(&raw, bytes + offset, 4);
  return __builtin_bswap32(raw);
}

// The fixture builds a complete guest for one test. Frame advances it, Join brings P2 in and Take
// reads what was logged, so a test is mostly a series of these three with checks between them.
class CoopSecondCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = std::make_unique<ziv::memory::Memory>();
    ASSERT_TRUE(memory_->Initialize());
    base_ = memory_->virtual_membase();
    ASSERT_TRUE(dispatcher_.Install(PPCImageConfig, *memory_));
    kernel_ = std::make_unique<ziv::system::KernelState>(memory_.get(), &dispatcher_);
    sink_ = std::make_shared<ziv::LogCaptureSink>();
    // With the bare message as pattern a captured line begins with its own text, which the prefix
    // match in Take and the whole-line comparisons rely on.
    sink_->set_pattern("%v");
    ziv::AddSink(sink_);
    g_now = 1'000'000'000;
    coop::lua_testing::SetClock(FakeNow);
    // These have to be set before the installs and before the first frame: a gate keeps the answer
    // of its first query, so a flag raised later would change nothing.
    FLAGS_kx_coop_input = FLAGS_kx_coop_autojoin = FLAGS_kx_coop_second_camera = true;
    // The transport's and the status gates are first asked in this suite.
    FLAGS_kx_coop_camera_transport = FLAGS_kx_coop_status_probe = true;
    coop::InstallLuaBridge(memory_.get());
    coop::InstallSecondCamera(memory_.get());
  }
  // The sink and the fake clock are registered outside the fixture and would outlive it, so they
  // are taken back here. Clearing the flags does not reopen a gate that has already been
  // evaluated.
  void TearDown() override {
    ziv::RemoveSink(sink_);
    coop::lua_testing::SetClock(nullptr);
    FLAGS_kx_coop_input = FLAGS_kx_coop_autojoin = FLAGS_kx_coop_second_camera = false;
    FLAGS_kx_coop_camera_transport = FLAGS_kx_coop_status_probe = false;
  }
  // One frame is script, camera, actor, idle and view step, in this order, so a toggle requested
  // beforehand is acted on before the camera and the actors run.
  void Frame() {
    g_now += 20'000'000;
    PPCContext ctx{};
    ctx.r1.u64 = 0x70010000;
    // r3 carries the frame number as the argument and is also the return register, so it is loaded
    // again before each call. The number goes up only with the last step; the five steps of a
    // frame see the same one.
    ctx.r3.u64 = frame_;
    sub_820F0800(ctx, base_);
    ctx.r3.u64 = frame_;
    sub_820F0880(ctx, base_);
    ctx.r3.u64 = frame_;
    sub_820F0900(ctx, base_);
    ctx.r3.u64 = frame_;
    sub_820F0980(ctx, base_);
    ctx.r3.u64 = frame_++;
    sub_820F0A00(ctx, base_);
  }
  void Frames(int count) {
    for (int i = 0; i < count; ++i) Frame();
  }
  // The title in gameplay with P2 joined on port 1.
  void Join() {
    // Six frames run without a session first, then a single press and one more frame. Bit 0 of the
    // session word is the active bit, so the assertion stops the join helper if the script did not
    // succeed.
    for (int i = 0; i < 6; ++i) Frame();
    coop::RequestCoopToggle();
    Frame();
    ASSERT_EQ(coop::SessionWord() & 1, 1u);
  }
  // The lines starting with prefix since the last call with that prefix.
  std::vector<std::string> Take(const std::string& prefix) {
    std::vector<std::string> lines;
    const auto snapshot = sink_->TakeSnapshot();
    // Each prefix has its own cursor into the log, starting at 0. Taking "coop second camera"
    // therefore does not use up lines for the longer "coop second camera: seq=", whose first call
    // still sees the log from its beginning.
    size_t& taken = taken_[prefix];
    for (size_t i = taken; i < snapshot.entries.size(); ++i) {
      if (snapshot.entries[i].text.starts_with(prefix)) lines.push_back(snapshot.entries[i].text);
    }
    // The cursor moves to the end of the snapshot rather than to the last match, so lines that did
    // not match are not scanned again for this prefix.
    taken = snapshot.entries.size();
    return lines;
  }

  // Members are destroyed in reverse order, so the kernel state goes before the dispatcher and the
  // memory it was given pointers to. Keep it declared after both.
  std::unique_ptr<ziv::memory::Memory> memory_;
  uint8_t* base_ = nullptr;
  ziv::runtime::FunctionDispatcher dispatcher_;
  std::unique_ptr<ziv::system::KernelState> kernel_;
  std::shared_ptr<ziv::LogCaptureSink> sink_;
  uint32_t frame_ = 0;
  std::map<std::string, size_t> taken_;
};

// Follows one camera through its life: constructed on the first frame without a session, given a
// target by the join, sampled over 240 updates, withdrawn by the leave and reused by the next
// join.
TEST_F(CoopSecondCamera, FollowsP2AndPublishesItsViewWhileTheSessionIsActive) {
  Frame();
  const std::vector<std::string> constructed = Take("coop second camera");
  ASSERT_EQ(constructed.size(), 2u);
  EXPECT_TRUE(constructed[0].starts_with("coop second camera enabled: storage="));
  const uint32_t storage = coop::SecondCameraStateForHooks().storage;
  char owner[80];
  std::snprintf(owner, sizeof(owner), "owner=%08X primary=82920000", storage);
  EXPECT_EQ(constructed[1], std::string("coop second camera constructed at camera initialization: ") + owner);
  EXPECT_FALSE(coop::CopySecondCameraSnapshot().valid) << "no session yet";

  Join();
  // The construction lines were taken above, so index 0 is now the first line of the join. The
  // order matters: the target is set, P2's locomotion and aim are known, and then the first update
  // is logged.
  auto lines = Take("coop second camera");
  ASSERT_GE(lines.size(), 4u);
  std::snprintf(owner, sizeof(owner), "owner=%08X primary=82920000 target=2", storage);
  EXPECT_EQ(lines[0], std::string("coop second camera created: ") + owner);
  EXPECT_EQ(lines[1], "coop second camera locomotion: target=2 previous=0 mode=1") << "P2 walks";
  EXPECT_EQ(lines[2], "coop second camera aim ready: target=2 aim=13,1,-4 primary_aim=10,1,-4");
  EXPECT_TRUE(lines[3].starts_with("coop second camera: seq=1 ")) << lines[3];

  const coop::SecondCameraSnapshot snap = coop::CopySecondCameraSnapshot();
  ASSERT_TRUE(snap.valid);
  EXPECT_EQ(snap.target, 2u);
  EXPECT_EQ(snap.primary, kPrimary);
  EXPECT_EQ(snap.sequence, 1u);
  EXPECT_EQ(snap.session_generation, 1u);
  EXPECT_EQ(BeWord(snap.view.bytes, 80), 0u);
  // The viewport size packs width and height into one word: 0x0500 is 1280 and 0x02D0 is 720. The
  // word at 88 has the two top bits set and the view generation, here 1, in the 30 bits below.
  EXPECT_EQ(BeWord(snap.view.bytes, 84), 0x050002D0u);
  EXPECT_EQ(BeWord(snap.view.bytes, 88), 0xC0000001u);
  EXPECT_EQ(BeWord(snap.view.bytes, 92), 0u);
  EXPECT_FLOAT_EQ(Be(snap.view.bytes, 64), 0.5f);
  EXPECT_FLOAT_EQ(Be(snap.view.bytes, 68), 1000.0f);
  EXPECT_FLOAT_EQ(Be(snap.view.bytes, 72), 1.0f);
  // The reference of the title's camera after one 1/60 s step: a quarter turn per second round P2 (at 13, 0, -4),
  // 6 out and 3 up. Its view is taken before the aim steps, so it still looks at the aim it was built with (the
  // origin).
  const double angle = (1.0 / 60.0) * 1.5707964;
  const double position[3] = {13 + 6 * std::sin(angle), 3, -4 + 6 * std::cos(angle)};
  const double to_aim[3] = {-position[0], -position[1], -position[2]};
  const double length = std::sqrt(to_aim[0] * to_aim[0] + to_aim[1] * to_aim[1] + to_aim[2] * to_aim[2]);
  for (int i = 0; i < 3; ++i) {
    // The matrix is stored row by row, 16 bytes a row: forward is the third row at 32 and the
    // position is the fourth at 48.
    EXPECT_NEAR(Be(snap.view.bytes, 48 + 4 * size_t(i)), position[i], 1e-4) << "position " << i;
    EXPECT_NEAR(Be(snap.view.bytes, 32 + 4 * size_t(i)), to_aim[i] / length, 1e-4) << "forward " << i;
  }
  EXPECT_EQ(ppc_load_u32(base_, kPrimary + 432), 1u) << "P1's camera still follows P1";
  EXPECT_EQ(ppc_load_u32(base_, kAimScratch + 12), 0u) << "the aim steps' scratch words are put back";

  // Sampled lines: the updates 1, 2, 3, 120 and 240; port 1's camera input routed to P2's camera (logged for the
  // first three changes of this thread).
  for (int i = 0; i < 239; ++i) Frame();
  // The join frame made update 1, so the 239 frames above end exactly at update 240, the last one
  // expected to be sampled.
  EXPECT_EQ(Take("coop camera input routed").size(), 3u);
  std::set<int> sampled = {1};
  // The prefix is 24 characters long, so the substring starts at the number and stoi stops at the
  // space after it. The line for update 1 comes up again here; the set absorbs the duplicate.
  for (const auto& line : Take("coop second camera: seq=")) sampled.insert(std::stoi(line.substr(24)));
  EXPECT_EQ(sampled, (std::set<int>{1, 2, 3, 120, 240}));

  coop::RequestCoopToggle();  // leave
  Frame();
  EXPECT_FALSE(coop::CopySecondCameraSnapshot().valid);
  // Leaving clears the target but not the camera pointer, so a nonzero camera does not mean that
  // P2 is being followed. Check the target or the snapshot's valid field for that.
  EXPECT_EQ(coop::SecondCameraStateForHooks().target, 0u);
  EXPECT_NE(coop::SecondCameraStateForHooks().camera, 0u) << "the camera object stays for the next join";
  coop::RequestCoopToggle();  // and join again: a new generation
  Frame();
  Frame();
  // Two counters are at work. The view generation goes up with a new join, so it is 2 here; the
  // session generation also counts the leave: join 1, leave 2, join 3.
  EXPECT_EQ(BeWord(coop::CopySecondCameraSnapshot().view.bytes, 88), 0xC0000002u);
  EXPECT_EQ(coop::CopySecondCameraSnapshot().session_generation, 3u);
}

// The watched function has the fixed signature of a guest function, so it reports to the test
// through globals.
bool g_seen_valid = false;
int g_probe_calls = 0;
// The second camera's mode update, watched: what a reader on another thread would get while it runs.
PPC_FUNC(WatchedModeUpdate) {
  ++g_probe_calls;
  g_seen_valid = coop::CopySecondCameraSnapshot().valid != 0;
  // Passing the call on keeps the camera's real mode update running; the snapshot expected after
  // the frame comes from a complete update.
  sub_820F0A90(ctx, base);
}

TEST_F(CoopSecondCamera, ReadersKeepTheLastSnapshotWhileTheNextUpdateRuns) {
  Join();
  Frame();
  ASSERT_TRUE(coop::CopySecondCameraSnapshot().valid);
  // The mode object's virtual function goes through a table of our own, at a free guest function address.
  constexpr uint32_t kWatched = 0x820F0C00, kTable = 0x82923500;
  PPCFunc* watched = WatchedModeUpdate;
  // The host function table starts at 0x829E0000 and has an 8-byte pointer for every 4-byte guest
  // code address, hence the factor 2. For 0x820F0C00 the distance is 0xC00, so the pointer goes to
  // 0x829E1800.
  std::memcpy(base_ + 0x829E0000 + uint64_t(kWatched - 0x820F0000) * 2, &watched, sizeof(watched));
  ppc_store_u32(base_, kTable + 16, kWatched);
  // The camera holds its mode object's address at +4880, and the first word of that object is its
  // function table. Replacing this word redirects P2's camera alone, and just the slot at +16 of
  // the new table is filled.
  const uint32_t mode_object = ppc_load_u32(base_, coop::SecondCameraStateForHooks().camera + 4880);
  ppc_store_u32(base_, mode_object, kTable);
  g_probe_calls = 0;
  Frame();
  // The count is checked first because g_seen_valid means nothing unless the probe ran. Exactly
  // one call also shows that P1's camera does not go through the replaced table.
  ASSERT_EQ(g_probe_calls, 1);
  EXPECT_TRUE(g_seen_valid) << "split frames would fall back to one view";
  EXPECT_TRUE(coop::CopySecondCameraSnapshot().valid);
}

constexpr uint32_t kActors = 0x82900A00;
constexpr uint32_t kCameraInput = 0x1280;

// Covers both ways in which P2 gets its own camera: the camera singleton is swapped while P2's
// actor updates, and port 1's input is redirected in a register. The second half feeds both with
// values they have to refuse.
TEST_F(CoopSecondCamera, P2sUpdateAndPort1sInputUseP2sCamera) {
  Join();
  const uint32_t second = coop::SecondCameraStateForHooks().camera;
  // Both of P2's updates of the frame ran in the scope.
  std::vector<std::string> scopes;
  for (int count = 1; count <= 2; ++count) {
    char line[160];
    std::snprintf(line, sizeof(line), "coop actor camera scope: actor=2 manager=%08X primary=82920000 count=%d",
                  second, count);
    scopes.push_back(line);
  }
  EXPECT_EQ(Take("coop actor camera scope"), scopes);
  EXPECT_EQ(Take("coop cloth"), std::vector<std::string>{"coop cloth: P2-camera grace object=82980000 count=1"});
  EXPECT_EQ(ppc_load_u32(base_, 0x82980000 + 28256), 1u);
  // These counters only grow and the join frame has already added to them, so one frame is
  // measured as a difference from this baseline.
  const uint32_t p2_input[7] = {ppc_load_u32(base_, second + kCameraInput + 4),
                                ppc_load_u32(base_, second + kCameraInput + 16),
                                ppc_load_u32(base_, second + kCameraInput + 20),
                                ppc_load_u32(base_, second + kCameraInput + 24)};
  const uint32_t primary_port1 = ppc_load_u32(base_, kPrimary + kCameraInput + 4);
  Frame();
  // The P2 actor's updates saw the second camera, P1's the game's; the singleton is the game's again.
  EXPECT_EQ(ppc_load_u32(base_, kActors + 0x200 + 0xD0), second);
  EXPECT_EQ(ppc_load_u32(base_, kActors + 0x200 + 0xD4), second);
  EXPECT_EQ(ppc_load_u32(base_, kActors + 0x100 + 0xD0), kPrimary);
  EXPECT_EQ(ppc_load_u32(base_, 0x8296D86C), kPrimary);
  // One frame of port 1's input (2 at each site, five axes of the owner) went to P2's camera, none to P1's.
  EXPECT_EQ(ppc_load_u32(base_, second + kCameraInput + 4) - p2_input[0], 2u);
  EXPECT_EQ(ppc_load_u32(base_, second + kCameraInput + 16) - p2_input[1], 2u);
  // The owner's site adds 2 for each of its five axes, so 10 in a frame; the other sites add 2.
  EXPECT_EQ(ppc_load_u32(base_, second + kCameraInput + 20) - p2_input[2], 10u);
  EXPECT_EQ(ppc_load_u32(base_, second + kCameraInput + 24) - p2_input[3], 2u);
  EXPECT_EQ(ppc_load_u32(base_, kPrimary + kCameraInput + 4), primary_port1);
  EXPECT_GT(ppc_load_u32(base_, kPrimary + kCameraInput + 0), 0u) << "port 0 drives P1's camera";

  // Refusals of the scope and the routing.
  EXPECT_EQ(coop::BeginActorCameraScope(base_, 0x8000), 0u);
  // A wild actor pointer, into memory the game never wrote, is refused.
  EXPECT_EQ(coop::BeginActorCameraScope(base_, 0x82A10000), 0u);
  // 255 is not a usable player id; MakeStatusEntry refuses it too. A result of 0 means that no
  // scope was opened.
  ppc_store_u32(base_, 0x82908000 + 88, 255);
  EXPECT_EQ(coop::BeginActorCameraScope(base_, 0x82908000), 0u);
  ziv::ppc::Register reg{};
  reg.u64 = kPrimary;
  // RouteCamera rewrites the register in place, and just when the port is 1 and the register holds
  // the primary camera. The three calls break one condition, then the other, then neither.
  coop::RouteCamera(base_, reg, 0, 2);
  EXPECT_EQ(reg.u64, kPrimary) << "port 0";
  reg.u64 = 0x82000000;
  coop::RouteCamera(base_, reg, 1, 2);
  EXPECT_EQ(reg.u64, 0x82000000u) << "not the primary camera";
  reg.u64 = kPrimary;
  coop::RouteCamera(base_, reg, 1, 2);
  EXPECT_EQ(reg.u64, second);
  // An owner whose component's table entry at +108 is another function keeps the game's camera.
  ppc_store_u32(base_, 0x82988200 + 108, 0x821AA500);
  // The last call left P2's camera in the register, so it is loaded with the primary again;
  // otherwise the check below could not tell a refusal from a leftover.
  reg.u64 = kPrimary;
  ziv::ppc::Register object{};
  object.u64 = 0x82988000;
  KxCoopRouteOwnerCameraInput(reg, object);
  EXPECT_EQ(reg.u64, kPrimary);
  // A singleton the game changed during P2's update is left as it is.
  Take("coop actor camera scope");
  ppc_store_u32(base_, 0x8296D86C, 0x82001234);
  // The scope's end puts the first camera back only if the singleton still holds the second. Here
  // it holds 82001234, so restoring would overwrite a change made by the game. No frame may follow
  // in this test, as the singleton stays that way.
  coop::EndActorCameraScope(base_, kPrimary, second);
  EXPECT_EQ(ppc_load_u32(base_, 0x8296D86C), 0x82001234u);
  EXPECT_EQ(Take("coop actor camera scope"),
            std::vector<std::string>{"coop actor camera scope: singleton changed during P2 update (82001234); left as is"});
}

// The player table's idle time of a port, in seconds.
constexpr uint32_t kPortIdle = 0x82900800 + 0x20;
constexpr uint32_t kIdleController = 0x82989000;

TEST_F(CoopSecondCamera, P1OwnsTheSharedIdleStateAndEitherPortKeepsItAwake) {
  // The gate keeps the answer of its first query, so the flag has to be up at that moment and can
  // be lowered straight afterwards.
  FLAGS_kx_coop_idle = true;
  ASSERT_TRUE(coop::IdleEnabled());
  FLAGS_kx_coop_idle = false;
  Join();
  const auto set_idle = [&](uint32_t port, double seconds) {
    // The frame adds its 1/60 s step before the idle time is used, so that step is subtracted
    // here: for 2.0 s the table gets about 1.98333. Port 1's double lies 8 bytes after port 0's.
    ppc_store_u64(base_, kPortIdle + 8 * port, std::bit_cast<uint64_t>(seconds - 1.0 / 60.0));
  };
  const auto last_idle = [&] { return std::bit_cast<double>(ppc_load_u64(base_, kIdleController + 16)); };
  auto lines = Take("coop idle binding");
  ASSERT_FALSE(lines.empty());
  // The generation is printed in decimal: 3221225473 is 0xC0000001, the flags word of the first P2
  // view.
  EXPECT_EQ(lines.back(), "coop idle binding: generation=3221225473 primary=1 secondary=2");
  // P1 idle for 20 s, P2 touched its controller 2 s ago: the game sees 2 s and leaves idle alone.
  set_idle(0, 20.0);
  set_idle(1, 2.0);
  Frame();
  EXPECT_NEAR(last_idle(), 2.0, 1e-9) << "P2's binding is skipped: the last binding was P1's";
  EXPECT_EQ(ppc_load_u8(base_, kIdleController + 41), 0);
  // Both idle: the idle presentation comes, and goes again when P2 moves.
  set_idle(0, 30.0);
  set_idle(1, 12.0);
  Frame();
  // The shared idle time is the smaller of the two, 12 of 30 and 12. That is long enough for the
  // idle presentation, while the 2 s above was not; the byte at +41 tells which state holds.
  EXPECT_NEAR(last_idle(), 12.0, 1e-9);
  EXPECT_EQ(ppc_load_u8(base_, kIdleController + 41), 1);
  auto transitions = Take("coop idle transition");
  ASSERT_EQ(transitions.size(), 1u);
  EXPECT_TRUE(transitions[0].starts_with("coop idle transition: enter=true caller=82258310 mode=0 radar_visible=0 "
                                         "generation=3221225473 primary_updates="))
      << transitions[0];
  set_idle(1, 0.5);
  Frame();
  EXPECT_EQ(ppc_load_u8(base_, kIdleController + 41), 0);
  transitions = Take("coop idle transition");
  ASSERT_EQ(transitions.size(), 1u);
  EXPECT_TRUE(transitions[0].starts_with("coop idle transition: enter=false")) << transitions[0];

  const double kInf = std::numeric_limits<double>::infinity();
  // A usable secondary time can only lower the primary one. Slightly negative values down to
  // -0.001 count as 0, while -0.002, infinity and NaN are ignored and leave 20. An unusable
  // primary is returned unchanged: infinity with 0 stays infinity, where a plain minimum would
  // give 0.
  const struct {
    double primary, secondary, combined;
  } cases[] = {{20, 2, 2},       {2, 20, 2},         {20, -0.002, 20},  {20, -0.0005, 0},
               {20, -0.001, 0},  {-1, 0, -1},        {kInf, 0, kInf},   {20, kInf, 20},
               {20, std::nan(""), 20}};
  for (const auto& c : cases) {
    EXPECT_EQ(coop::CombineIdleTimes(c.primary, c.secondary), c.combined) << c.primary << " " << c.secondary;
  }
}

// The packet is 208 bytes long and its second 96-byte record starts at 112. That record's flags
// are at 112 + 88 = 200, the word these tests use to tell whether it is empty.
constexpr uint32_t kPacket = 0x8298A000 + 96;

TEST_F(CoopSecondCamera, TheTransportCarriesP2sViewInTheSecondRecordAndWithdrawsItOnce) {
  ASSERT_TRUE(coop::CameraTransportEnabled());
  // The first line below is expected to say seq=1, so what earlier tests left in the transport has
  // to be cleared.
  coop::transport_testing::Reset();
  Frames(6);
  EXPECT_TRUE(Take("coop camera transport").empty()) << "no P2 view, nothing written";
  EXPECT_EQ(ppc_load_u32(base_, kPacket + 200), 0u);
  Join();
  Frame();
  uint8_t packet[208];
  std::memcpy(packet, memory_->TranslateVirtual(kPacket), sizeof(packet));
  coop::ParsedView view;
  ASSERT_TRUE(coop::ParseViewRecord(packet, sizeof(packet), &view));
  EXPECT_EQ(view.flags, 0xC0000001u);
  const coop::SecondCameraSnapshot snap = coop::CopySecondCameraSnapshot();
  // Both sides are still in guest byte order, so the record can be compared byte for byte with the
  // published view.
  EXPECT_EQ(std::memcmp(packet + 112, snap.view.bytes, 96), 0);
  // P1's flags word has one top bit set, P2's has two. ParseViewRecord refuses a second record
  // with a single top bit, so the two kinds cannot be mixed up.
  EXPECT_EQ(BeWord(packet, 104), 0x80000001u) << "P1's record is the game's";
  auto lines = Take("coop camera transport");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("coop camera transport: seq=1 camera_seq=1 target=2 generation=3221225473 active=true "
                                   "primary_unchanged=true secondary_matches=true position="))
      << lines[0];
  // The session ends: the record is zeroed once, then the packet counts as empty again.
  coop::RequestCoopToggle();
  Frame();
  // The second frame after the leave is there to catch a repeated withdrawal: one log line is
  // expected for the two frames.
  Frame();
  EXPECT_EQ(ppc_load_u32(base_, kPacket + 200), 0u);
  lines = Take("coop camera transport");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].find("generation=0 active=false") != std::string::npos) << lines[0];
  // A second record someone else filled is refused and left as it is.
  ppc_store_u32(base_, kPacket + 200, 0xC0000007);
  coop::RequestCoopToggle();
  for (int i = 0; i < 3; ++i) Frame();
  EXPECT_EQ(Take("coop camera transport").front(), "coop camera transport refused: packet=8298A060 result=2");
  EXPECT_EQ(ppc_load_u32(base_, kPacket + 200), 0xC0000007u);
}

TEST_F(CoopSecondCamera, EachPlayersStaminaGoesToItsOwnSplitHudPass) {
  ASSERT_TRUE(coop::StatusProbeEnabled());
  Frames(3);
  EXPECT_FALSE(coop::TakeStatus(0xC0000001, 0).valid) << "no P2 yet";
  Join();
  const auto bindings = Take("coop status binding");
  ASSERT_FALSE(bindings.empty());
  EXPECT_TRUE(bindings.back().ends_with(" generation=3221225473 primary=1 secondary=2")) << bindings.back();
  const auto producer = Take("coop status producer");
  ASSERT_FALSE(producer.empty());
  EXPECT_NE(producer.back().find(" generation=3221225473 primary=1 primary_current=6000 primary_max=10000 "
                                 "primary_scaled=6000 secondary=2 secondary_current=9000 secondary_max=10000 "
                                 "secondary_scaled=9000 model_unchanged=true primary_meter_matches=true "
                                 "city_cache=C17C0000 caller="),
            std::string::npos)
      << producer.back();
  // The first argument is the flags word of P2's view and the second the split pass: 0 for P1, 1
  // for P2.
  const coop::StatusEntry p1 = coop::TakeStatus(0xC0000001, 0), p2 = coop::TakeStatus(0xC0000001, 1);
  ASSERT_TRUE(p1.valid && p2.valid);
  EXPECT_EQ(p1.id, 1u);
  EXPECT_EQ(p1.scaled, 6000);
  EXPECT_EQ(p2.id, 2u);
  EXPECT_EQ(p2.current, 9000);
  // The refused requests are a pass beyond the two, a generation that is not the current one, a
  // word with one top bit, and generation 0.
  for (const auto& [generation, view] : {std::pair{0xC0000001u, 2u}, std::pair{0xC0000002u, 0u},
                                         std::pair{0x80000001u, 0u}, std::pair{0xC0000000u, 1u}}) {
    EXPECT_FALSE(coop::TakeStatus(generation, view).valid) << std::hex << generation << " " << view;
  }
  // P2 leaves: no entries, and the binding says so.
  coop::RequestCoopToggle();
  Frame();
  EXPECT_FALSE(coop::TakeStatus(0xC0000001, 1).valid);
  EXPECT_TRUE(Take("coop status binding").back().ends_with(" generation=0 primary=0 secondary=0"));
}

TEST(CoopSecondCameraRules, StatusEntriesCapacityAndScale) {
  // Capacity is the maximum but at least 500, and scaled is current * 10000 / capacity in whole
  // numbers: 200 of 400 gives 200 * 10000 / 500 = 4000, and 250 of 501 gives 4990. Refused are ids
  // 0 and 255, a maximum of 0, a negative current and a current above the maximum.
  const struct {
    uint32_t id;
    int32_t current, maximum;
    bool valid;
    int32_t capacity, scaled;
  } cases[] = {
      {1, 200, 400, true, 500, 4000},     {1, 500, 500, true, 500, 10000}, {1, 250, 501, true, 501, 4990},
      {1, 10000, 10000, true, 10000, 10000}, {1, 1, 3, true, 500, 20},     {1, 0, 1, true, 500, 0},
      {1, 401, 400, false, 0, 0},         {1, -1, 400, false, 0, 0},       {1, 0, 0, false, 0, 0},
      {0, 1, 400, false, 0, 0},           {255, 1, 400, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " " << c.current << "/" << c.maximum);
    const coop::StatusEntry e = coop::MakeStatusEntry(c.id, c.current, c.maximum);
    ASSERT_EQ(e.valid, c.valid);
    EXPECT_EQ(coop::ValidStatusEntry(e), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(e.capacity, c.capacity);
    EXPECT_EQ(e.scaled, c.scaled);
  }
  coop::StatusEntry forged = coop::MakeStatusEntry(1, 200, 400);
  // 200 of 400 scales to 4000, so 4001 contradicts the entry's other fields although it lies
  // within the range.
  forged.scaled = 4001;
  EXPECT_FALSE(coop::ValidStatusEntry(forged)) << "readers check the scale again";
}

TEST(CoopSecondCameraRules, ParseViewRecordChecksTheSecondRecord) {
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
  const float projection[4] = {0.5f, 1000, 1.0f, 16.0f / 9};
  uint8_t good[208] = {};
  coop::ViewRecord record;
  ASSERT_TRUE(coop::BuildViewRecord(identity, projection, 0xC0000005, &record));
  // The first 112 bytes stay zero and the packet still parses, so the check does not depend on
  // P1's record.
  std::memcpy(good + 112, record.bytes, 96);
  coop::ParsedView view;
  ASSERT_TRUE(coop::ParseViewRecord(good, sizeof(good), &view));
  EXPECT_EQ(view.flags, 0xC0000005u);
  EXPECT_EQ(view.matrix[13], 6.0f);
  EXPECT_EQ(view.aspect, 16.0f / 9);
  EXPECT_FALSE(coop::ParseViewRecord(good, 207, &view)) << "short image";
  const auto put = [](uint8_t* bytes, size_t offset, uint32_t value) {
    value = __builtin_bswap32(value);
    std::memcpy(bytes + offset, &value, 4);
  };
  // Offsets count from the start of the packet: 176 is near (112 + 64), 184 fov, 192 and 196 the
  // viewport, 200 the flags. The bad size 0x05000200 is 1280 by 512, and near 1000 equals the far
  // value.
  const struct {
    const char* name;
    size_t offset;
    uint32_t value;
  } bad[] = {{"generation 0", 200, 0xC0000000},     {"one top bit", 200, 0x80000005},
             {"viewport origin", 192, 0x00010000},  {"viewport size", 196, 0x05000200},
             {"fov pi", 184, std::bit_cast<uint32_t>(3.14159265f)},
             {"near not below far", 176, std::bit_cast<uint32_t>(1000.0f)}};
  for (const auto& b : bad) {
    uint8_t image[208];
    // Every case starts from the good packet again, so a refusal comes from the one changed word.
    std::memcpy(image, good, sizeof(image));
    put(image, b.offset, b.value);
    EXPECT_FALSE(coop::ParseViewRecord(image, sizeof(image), &view)) << b.name;
  }
}

TEST(CoopSecondCameraRules, GenerationsFrameTimesAndViewRecords) {
  // A generation has 30 bits because the two top bits of the flags word are taken. 0 stands for no
  // view, so the wrap has to skip it.
  EXPECT_EQ(coop::NextGeneration(0), 1u);
  EXPECT_EQ(coop::NextGeneration(0x3FFFFFFE), 0x3FFFFFFFu);
  EXPECT_EQ(coop::NextGeneration(0x3FFFFFFF), 1u) << "wraps to 1, never 0";

  constexpr double kInf = std::numeric_limits<double>::infinity();
  // A usable step is above 0 and at most 0.25 s, with the upper limit included. The smallest
  // positive double still passes; infinity and NaN do not.
  const struct {
    double dt;
    bool usable;
  } times[] = {{0.25, true},  {0.2500001, false}, {1.0 / 60, true},  {0.0, false},
               {-0.01, false}, {std::numeric_limits<double>::denorm_min(), true}, {kInf, false},
               {std::nan(""), false}};
  for (const auto& t : times) EXPECT_EQ(coop::UsableFrameTime(t.dt), t.usable) << t.dt;

  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
  const float kPi = 3.14159265f;  // as a float, a little above pi
  // The projection holds near, far, fov and aspect in this order. The two fov values around pi are
  // neighbouring floats, so the pair fixes the limit exactly: 3.1415925f is below pi, 3.14159265f
  // rounds to above it.
  const struct {
    const char* name;
    float projection[4];
    uint32_t flags;
    bool valid;
  } cases[] = {
      {"usual", {0.5f, 1000, 1.0f, 16.0f / 9}, 0xC0000001, true},
      {"no flags", {0.5f, 1000, 1.0f, 1}, 0, false},
      {"near 0", {0.0f, 1000, 1.0f, 1}, 0xC0000001, false},
      {"near = far", {10, 10, 1.0f, 1}, 0xC0000001, false},
      {"fov 0", {0.5f, 1000, 0.0f, 1}, 0xC0000001, false},
      {"fov just below pi", {0.5f, 1000, 3.1415925f, 1}, 0xC0000001, true},
      {"fov pi as a float", {0.5f, 1000, kPi, 1}, 0xC0000001, false},
      {"aspect 0", {0.5f, 1000, 1.0f, 0}, 0xC0000001, false},
      {"far infinite", {0.5f, std::numeric_limits<float>::infinity(), 1.0f, 1}, 0xC0000001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coop::ViewRecord record{};
    ASSERT_EQ(coop::BuildViewRecord(identity, c.projection, c.flags, &record), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(Be(record.bytes, 48), 5.0f);
    EXPECT_EQ(Be(record.bytes, 64), c.projection[0]);
    EXPECT_EQ(Be(record.bytes, 76), c.projection[3]);
    EXPECT_EQ(BeWord(record.bytes, 88), c.flags);
  }
  float bad[16];
  std::memcpy(bad, identity, sizeof(bad));
  // A single NaN in the matrix is enough for a refusal, even with a projection and flags that
  // passed before.
  bad[5] = std::nanf("");
  coop::ViewRecord record{};
  const float projection[4] = {0.5f, 1000, 1.0f, 1};
  EXPECT_FALSE(coop::BuildViewRecord(bad, projection, 0xC0000001, &record));
}

}  // namespace
