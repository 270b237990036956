// Split world rendering and the co-op radar on the test title: the title's render step runs through the port's
// camera-apply and render-frame replacements, the native renderer receives the split's markers, and the title's
// world and radar draws are made once per player with that player's camera.
#include "coop_qel_probe.h"
#include "coop_title_test.h"

namespace {

using namespace coop_test;

// What the title's HUD draw saw of the split pass, and what it should do to the game during P2's half.
std::vector<coop::SplitPass> g_hud_passes;
// While set, the recording draw changes the title's effect table in the middle of P2's half, which
// provokes a failed restoration. It is a global and outlives a test, so SetGates clears it for the
// next one.
bool g_move_entry_in_second_view = false;
// Stands in for the title's HUD draw once WatchHud has installed it. It notes the pass that is
// open at that moment and then calls the title's own draw, so the rest of the frame runs as usual.
PPC_FUNC(RecordingHudDraw) {
  const coop::SplitPass pass = coop::CurrentSplitPass();
  g_hud_passes.push_back(pass);
  // Only view 1 is touched: by then P1's half has been drawn, so the change falls between the two
  // draws' use of the effect.
  if (g_move_entry_in_second_view && pass.present && pass.view == 1) {
    // Entries are 0x200 bytes apart, so 0x600 points effect 0 at entry 3 instead of entry 0.
    ppc_store_u32(base, kEffectObjects + 12, kEffectEntries + 0x600);  // the game replaced effect 0's entry
  }
  sub_820F0B80(ctx, base);
}

class CoopSplitRender : public CoopTitleTest {
 protected:
  // SetUp calls this before it installs the bridge, camera and HUD. The three asserts stop a test
  // whose flags did not take effect, since it would otherwise run without the split or without its
  // log lines.
  void SetGates() override {
    FLAGS_kx_coop_split_preview = FLAGS_kx_coop_status_probe = FLAGS_kx_coop_qel_probe = true;
    ASSERT_TRUE(coop::SplitEnabled());
    ASSERT_TRUE(coop::QelProbeEnabled());
    ASSERT_TRUE(coop::StatusProbeEnabled());
    g_hud_passes.clear();
    g_move_entry_in_second_view = false;
  }
  // Needs the memory and dispatcher from SetUp, because the base method writes a host pointer into
  // the function table in guest memory and then points the graphics object's HUD word at that
  // slot.
  void WatchHud() { CoopTitleTest::WatchHud(RecordingHudDraw); }
};

// Half the width of a 16:9 picture at full height: (16 / 9) / 2 = 8 / 9.
constexpr float kHalfAspect = 8.0f / 9.0f;

TEST_F(CoopSplitRender, EachPlayersCameraDrawsItsHalfAndTheGameSeesOneFrame) {
  Frames(3);
  EXPECT_EQ(Draws(), 3u) << "one draw a frame before P2 joins";
  EXPECT_TRUE(TakeMarkers().empty());
  // Join runs six undivided frames, requests the toggle and runs one more, which is already split.
  // Its markers and log lines are therefore thrown away below, before the frame under test.
  Join();
  WatchHud();
  TakeMarkers();
  Take("coop split world");
  Take("coop status draw");
  // The log's counter is also the index of the next entry, so this frame's draws will be entries
  // draws and draws + 1. The log is a ring of eight, so they must be read before eight more draws.
  const uint32_t draws = Draws();
  const auto phase_before = Phase(0);
  const uint32_t extra_before = ppc_load_u32(base_, kExtraPrepare);
  Frame();

  ASSERT_EQ(Draws(), draws + 2);
  // Position adds 48 for the matrix's translation row, so these read the packet at +64 and +160:
  // two camera records 96 bytes apart.
  const auto p1 = Position(kViewPacket + 16);
  const auto p2 = Position(kViewPacket + 112);
  // With equal positions the checks below would pass even if both halves used the same camera.
  ASSERT_NE(p1, p2);
  // An entry holds the camera position in 0 to 2, the aspect in 3 and the time step in 4.
  const auto first = DrawEntry(draws), second = DrawEntry(draws + 1);
  EXPECT_EQ((std::array<float, 3>{first[0], first[1], first[2]}), p1);
  EXPECT_EQ((std::array<float, 3>{second[0], second[1], second[2]}), p2);
  EXPECT_EQ(first[3], kHalfAspect);
  EXPECT_EQ(second[3], kHalfAspect);
  EXPECT_EQ(first[4], float(1.0 / 60.0));
  EXPECT_EQ(second[4], 0.0f) << "the second draw advances no time";
  // The game sees one frame: P1's camera back, the effect phase advanced once, the time step its own.
  EXPECT_EQ(Position(kWorldCamera + 0x70), p1);
  // Two draws with no restoration in between could leave the phase at +2 and +0x20. Exactly +1 and
  // +0x10 shows that only one draw's advance was kept.
  EXPECT_EQ(Phase(0)[0], phase_before[0] + 1);
  EXPECT_EQ(Phase(0)[1], phase_before[1] + 0x10);
  // The title keeps its step as a double, so all 64 bits are compared. The second draw saw 0, so
  // this also shows that the step was put back afterwards.
  EXPECT_EQ(std::bit_cast<double>(ppc_load_u64(base_, kGraphics + 0x50)), 1.0 / 60.0);
  EXPECT_EQ(ppc_load_u32(base_, kExtraPrepare), extra_before + 1);
  EXPECT_EQ(float(ppc_lfs(base_, kExtraPrepare + 4)), 0.0f);
  // Each half's HUD knows its player; nothing is open afterwards.
  ASSERT_EQ(g_hud_passes.size(), 2u);
  EXPECT_TRUE(g_hud_passes[0].present && g_hud_passes[1].present);
  EXPECT_EQ(g_hud_passes[0].view, 0u);
  EXPECT_EQ(g_hud_passes[1].view, 1u);
  // The log prints this generation in decimal, as 3221225473.
  EXPECT_EQ(g_hud_passes[0].generation, 0xC0000001u);
  EXPECT_EQ(g_hud_passes[0].frame, g_hud_passes[1].frame);
  EXPECT_FALSE(coop::CurrentSplitPass().present);

  const uint64_t frame = g_hud_passes[0].frame;
  // Each marker is step, frame and generation. A completed split sends steps 0, 1, 2 and 3 in that
  // order; the abort test below expects 4 in place of the last one.
  EXPECT_EQ(TakeMarkers(), (std::vector<Marker>{{0, frame, 0xC0000001}, {1, frame, 0xC0000001},
                                                {2, frame, 0xC0000001}, {3, frame, 0xC0000001}}));
  const auto lines = Take("coop split world");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("coop split world: frame=" + std::to_string(frame) +
                                   " generation=3221225473 selected=true primary_restored=true hud_unchanged=true "
                                   "phase_restored=true passes=2 extra_prepare=1 extra_dt=0 primary="))
      << lines[0];
  // Take keeps a separate read position for each prefix, and this is the first use of this one, so
  // it covers everything logged since SetUp, the joining frame included.
  EXPECT_TRUE(Take("coop split failed").empty());
  // Each half's HUD entry is told its own player's stamina.
  const auto status = Take("coop status draw");
  ASSERT_EQ(status.size(), 2u);
  const std::string at = "coop status draw: frame=" + std::to_string(frame) + " generation=3221225473 ";
  EXPECT_TRUE(status[0].starts_with(at + "view=0 ready=true source_seq=")) << status[0];
  EXPECT_TRUE(status[0].ends_with(" target=1 current=6000 maximum=10000 scaled=6000 qel_override=false")) << status[0];
  EXPECT_TRUE(status[1].starts_with(at + "view=1 ready=true source_seq=")) << status[1];
  EXPECT_TRUE(status[1].ends_with(" target=2 current=9000 maximum=10000 scaled=9000 qel_override=false"))
      << status[1];

  // P2 leaves: one draw a frame again.
  coop::RequestCoopToggle();
  // The toggle is only a request, so two frames pass before the count is taken. The test does not
  // claim in which of them the split ends.
  Frames(2);
  const uint32_t after_leave = Draws();
  Frame();
  EXPECT_EQ(Draws(), after_leave + 1);
  EXPECT_TRUE(Take("coop split failed").empty());
}

TEST_F(CoopSplitRender, TheSuccessLineIsSampledAtFrames123AndEvery120th) {
  Join();  // its last frame is the first split
  // One split frame from Join plus 239 makes 240, just enough to reach the second multiple of 120.
  Frames(239);
  std::vector<std::string> frames;
  for (const std::string& line : Take("coop split world")) {
    // "coop split world: frame=" is 24 characters, so the number's first digit is at index 24.
    // Searching from 25 skips the earlier spaces and finds the one that ends the number, whether
    // it has one digit or three.
    frames.push_back(line.substr(0, line.find(' ', 25)));
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"coop split world: frame=1", "coop split world: frame=2",
                                              "coop split world: frame=3", "coop split world: frame=120",
                                              "coop split world: frame=240"}));
}

TEST_F(CoopSplitRender, AnEffectPhaseThatCannotBeRestoredAbortsAndStillRestoresP1) {
  Join();
  WatchHud();
  TakeMarkers();
  // Set only after Join, so the first split frame completes normally and the failure belongs to
  // the single frame that follows.
  g_move_entry_in_second_view = true;
  Frame();
  // The failure shows up only after both halves were drawn, so the HUD still ran twice.
  ASSERT_EQ(g_hud_passes.size(), 2u);
  const uint64_t frame = g_hud_passes[0].frame;
  EXPECT_EQ(TakeMarkers(), (std::vector<Marker>{{0, frame, 0xC0000001}, {1, frame, 0xC0000001},
                                                {2, frame, 0xC0000001}, {4, frame, 0xC0000001}}));
  // Comparing the whole list also proves that the failure is reported once and that the joining
  // frame reported none.
  EXPECT_EQ(Take("coop split failed"), (std::vector<std::string>{"coop split failed: effect phase restoration"}));
  EXPECT_EQ(Position(kWorldCamera + 0x70), Position(kViewPacket + 16));
  EXPECT_FALSE(coop::CurrentSplitPass().present);
}

TEST_F(CoopSplitRender, FramesThatCannotSplitAreDrawnOnceAndSilently) {
  Join();
  Frame();
  TakeMarkers();
  // This short prefix matches both the success and the failure lines, so an empty result in the
  // loop means that neither was logged.
  Take("coop split");
  const struct {
    const char* what;
    void (*before)();
  } cases[] = {
      {"DLSS on", [] { ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_dlss", "quality")); }},
      {"native renderer inactive", [] { native::NativeRendererMode.store(0); }},
  };
  for (const auto& c : cases) {
    c.before();
    const uint32_t draws = Draws();
    Frame();
    EXPECT_EQ(Draws(), draws + 1) << c.what;
    EXPECT_TRUE(TakeMarkers().empty()) << c.what;
    EXPECT_TRUE(Take("coop split").empty()) << c.what;
    // Both settings are put back whichever case changed them, so the next case differs from a
    // normal split frame in one condition only.
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_dlss", "off"));
    native::NativeRendererMode.store(1);
  }
  // A render frame of another graphics object than the prepared one is not split.
  Frame();
  TakeMarkers();
  // Calls the render frame directly, without the title's steps, so the registers are filled by
  // hand: r1 the stack as in Frame, r3 the graphics object, f1 the time step.
  PPCContext ctx{};
  ctx.r1.u64 = 0x70010000;
  ctx.r3.u64 = kGraphics + 0x800;
  ppc_store_u32(base_, kGraphics + 0x800 + 96, kGraphics + 0x100);
  // Offset 0x68 is the HUD draw word, as in kHudDrawWord. This object was never set up by the
  // title, so the test fills in the words itself.
  ppc_store_u32(base_, kGraphics + 0x800 + 0x68, 0x820F0B80);
  ctx.f[1] = 1.0 / 60.0;
  const uint32_t draws = Draws();
  sub_82776038(ctx, base_);
  EXPECT_EQ(Draws(), draws + 1);
  // Frame was bypassed, so the swap is made here, with the next frame number. TakeMarkers only
  // covers frames that were swapped.
  native::Renderer::Get().OnSwap(base_, 0, ++frame_);
  EXPECT_TRUE(TakeMarkers().empty());
}

TEST_F(CoopSplitRender, EachHalfShowsItsOwnPlayersRadarAndP1sStaysAsTheGameMadeIt) {
  Join();
  Frame();
  Take("coop radar draw");
  Take("coop radar producer");
  const uint32_t radar_draws = ppc_load_u32(base_, kRadarLog);
  const uint32_t cache_draws = ppc_load_u32(base_, kRadarElement + 0x70);
  // Join made split frame 1 and the frame above it 2, so this is 3, the last of the first three
  // frames that are logged. The expected lines below say frame=3.
  Frame();
  ASSERT_EQ(ppc_load_u32(base_, kRadarLog), radar_draws + 2);
  // The radar log is a ring of four entries, with its counter as the next index, as in the draw
  // log.
  const RadarDraw p1 = RadarEntry(radar_draws), p2 = RadarEntry(radar_draws + 1);
  ASSERT_TRUE(p1.shown && p2.shown);
  EXPECT_EQ(p1.aspect, kHalfAspect);
  EXPECT_EQ(p2.aspect, kHalfAspect);
  EXPECT_EQ((std::array<float, 3>{p1.reading[0], p1.reading[1], p1.reading[2]}), ActorPosition(1));
  EXPECT_EQ((std::array<float, 3>{p2.reading[0], p2.reading[1], p2.reading[2]}), ActorPosition(2));
  // Guards the two checks above: if the players stood at the same place, a radar showing the wrong
  // one would still pass.
  EXPECT_NE(ActorPosition(1), ActorPosition(2));
  EXPECT_EQ(p1.reading[5], 1.0f);  // the title's heading is the shown actor's id
  EXPECT_EQ(p2.reading[5], 2.0f);
  // P1's display cache counted only P1's draw; P2's went to P2's own cache.
  EXPECT_EQ(ppc_load_u32(base_, kRadarElement + 0x70), cache_draws + 1);
  // The private run left the game's manager alone: one run of P1's a frame.
  EXPECT_EQ(ppc_load_u32(base_, kRadarManager + 0x20), frame_);
  EXPECT_TRUE(Take("coop radar failed").empty());
  const auto draws = Take("coop radar draw");
  ASSERT_EQ(draws.size(), 2u);
  // P1's half reports target 0 and no retargeting, because it keeps what the game made. Only view
  // 1 is pointed at an actor, number 2.
  EXPECT_TRUE(draws[0].starts_with("coop radar draw: frame=3 generation=3221225473 view=0 target=0 "
                                   "retargeted=false packet_verified=true cache_restored=true aspect_applied=true "))
      << draws[0];
  EXPECT_TRUE(draws[1].starts_with("coop radar draw: frame=3 generation=3221225473 view=1 target=2 "
                                   "retargeted=true packet_verified=true cache_restored=true aspect_applied=true "))
      << draws[1];
  // One reading is produced for the frame although the radar is drawn twice.
  EXPECT_EQ(Take("coop radar producer").size(), 1u);
  const coop::RadarReading reading = coop::PublishedRadarReading();
  EXPECT_TRUE(coop::ValidRadarReading(reading, 0xC0000001));
  EXPECT_EQ(reading.target, 2u);

  // With DLSS on no reading is published (and the frame is not split).
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_dlss", "quality"));
  Frame();
  const coop::RadarReading none = coop::PublishedRadarReading();
  EXPECT_EQ(none.target, 0u);
  EXPECT_FALSE(coop::ValidRadarReading(none, 0xC0000001));
  // The counter is the next index, so minus one is the latest draw. It must have the aspect of a
  // whole picture again.
  EXPECT_FALSE(RadarEntry(ppc_load_u32(base_, kRadarLog) - 1).aspect == kHalfAspect);
}

TEST(CoopRadarRules, AReadingIsValidOnlyForItsOwnGenerationTargetAndFiniteValues) {
  // Builds six floats that are all 1.0 except the fourth, so a case can spoil one value and leave
  // the rest finite.
  const auto make = [](uint32_t generation, uint32_t target, float value) {
    coop::RadarReading reading{};
    for (int i = 0; i < 6; ++i) {
      // Guest memory is big-endian, so the bytes are swapped: 1.0f is stored as 3F 80 00 00.
      const uint32_t raw = __builtin_bswap32(std::bit_cast<uint32_t>(i == 3 ? value : 1.0f));
      std::memcpy(reading.bytes + 4 * i, &raw, 4);
    }
    reading.generation = generation;
    reading.target = target;
    return reading;
  };
  // The third and fourth cases ask for the very generation they carry and are still refused: one
  // has no count in its low bits, the other lacks bit 30. Targets 0 and 255 are refused as well.
  const struct {
    coop::RadarReading reading;
    uint32_t generation;
    bool valid;
  } cases[] = {
      {make(0xC0000001, 2, 1.0f), 0xC0000001, true},
      {make(0xC0000001, 2, 1.0f), 0xC0000002, false},  // an older camera generation
      {make(0xC0000000, 2, 1.0f), 0xC0000000, false},
      {make(0x80000001, 2, 1.0f), 0x80000001, false},
      {make(0xC0000001, 0, 1.0f), 0xC0000001, false},
      {make(0xC0000001, 255, 1.0f), 0xC0000001, false},
      {make(0xC0000001, 2, std::numeric_limits<float>::infinity()), 0xC0000001, false},
      {make(0xC0000001, 2, std::numeric_limits<float>::quiet_NaN()), 0xC0000001, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coop::ValidRadarReading(c.reading, c.generation), c.valid)
        << std::hex << c.reading.generation << " " << c.generation << " " << c.reading.target;
  }
}

// The title's HUD movie (coop_world.cpp): the characters of its three movies and the node list.
constexpr uint32_t kMovieCharacters = 0x8299D000;
constexpr uint32_t kMovieNodes = 0x8299C000;
// Records are 32 bytes with 64 to a movie, so movies lie 0x800 apart. Character(2, 40) is
// 0x8299D000 + 32 * 168 = 0x8299E500.
uint32_t Character(uint32_t movie, uint32_t index) { return kMovieCharacters + 32 * (64 * movie + index); }

TEST_F(CoopSplitRender, EachHudPassSeesTheStaminaMeterMovieAndItsFiveParts) {
  Join();
  Frame();
  for (const char* prefix : {"coop qel movie: ", "coop qel node: ", "coop qel packet: ", "coop qel scopepass: ",
                             "coop qel pass: ", "coop qel"}) {
    Take(prefix);
  }
  Frame();  // split frame 3: logged
  EXPECT_EQ(Take("coop qel movie: ").size(), 6u);  // three movies in each of the two passes
  EXPECT_EQ(Take("coop qel node: ").size(), 20u);  // ten nodes a pass
  const auto packets = Take("coop qel packet: ");
  ASSERT_EQ(packets.size(), 10u);
  // Five packets a pass, in the order mask, right, body, left, notch. The role is i % 5 + 1, so
  // packet 5, the first of P2's half, starts again at 1.
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_NE(packets[i].find(" role=" + std::to_string(i % 5 + 1) + " scope_valid=true path="), std::string::npos)
        << packets[i];
    EXPECT_NE(packets[i].find(" carrier_readable=true "), std::string::npos) << packets[i];
    EXPECT_NE(packets[i].find(" source_matches=true "), std::string::npos) << packets[i];
  }
  // The notch's scope: four nodes, their characters, roots, indices, depths, roles and exported flags.
  const std::string notch = packets[4];
  // Addresses appear in decimal in the log, so kMovieNodes reads 2191114240 there.
  const auto entry = [](uint32_t node, uint32_t character, uint32_t root, uint32_t index, uint32_t depth,
                        uint32_t role, int exported) {
    return std::to_string(node) + ":" + std::to_string(character) + ":" + std::to_string(root) + ":" +
           std::to_string(index) + ":" + std::to_string(depth) + ":" + std::to_string(role) + ":" +
           std::to_string(exported);
  };
  // Ordered from the outermost node inwards. The last two share a root, because the notch is a
  // part inside the generic meter's movie, and only the part itself is not exported.
  const std::string path = entry(kMovieNodes, Character(0, 1), 0x8299A000, 1, 3, 1, 1) + ";" +
                           entry(kMovieNodes + 64, Character(1, 1), 0x8299A800, 1, 172, 2, 1) + ";" +
                           entry(kMovieNodes + 128, Character(2, 1), 0x8299B000, 1, 1, 3, 1) + ";" +
                           entry(kMovieNodes + 448, Character(2, 40), 0x8299B000, 40, 43, 3, 0);
  EXPECT_NE(notch.find(" path=" + path + " override=false"), std::string::npos) << notch;
  const auto passes = Take("coop qel scopepass: ");
  ASSERT_EQ(passes.size(), 2u);
  for (uint32_t view = 0; view < 2; ++view) {
    EXPECT_EQ(passes[view], "coop qel scopepass: frame=3 generation=3221225473 view=" + std::to_string(view) +
                                " pushes=10 pops=10 valid=true balanced=true selected=5 mask=1 right=1 body=1 left=1 "
                                "notch=1 override=false");
  }
  EXPECT_EQ(Take("coop qel pass: ").size(), 2u);
  // The wide prefix has its own read position, still at the end of frame 2. Without this call the
  // check below would find frame 3's lines.
  Take("coop qel");
  // Frame 4 is not logged and the preview is off: the passes stay inactive.
  Frame();
  EXPECT_TRUE(Take("coop qel").empty());
}

TEST(CoopQelRules, TheMeterPartIsKnownOnlyInsideTheStaminaMeterOfTheHud) {
  using coop::MeterPart;
  using coop::MovieRole;
  const auto node = [](MovieRole role, bool exported, uint32_t depth, uint32_t root, int32_t index = 1) {
    coop::QelScopeEntry e;
    e.role = role;
    e.exported = exported;
    e.depth = depth;
    e.root = root;
    e.index = index;
    return e;
  };
  // The three movies get different roots, 10, 20 and 30, because a match requires them to be
  // distinct movies.
  const coop::QelScopeEntry hud = node(MovieRole::kMainHud, true, 3, 10);
  const coop::QelScopeEntry stamina = node(MovieRole::kStaminaMeter, true, 172, 20);
  const coop::QelScopeEntry meter = node(MovieRole::kGenericMeter, true, 1, 30);
  // A part has the meter's role and root 30 but is not exported, so it differs from the meter node
  // by flag, index and depth.
  const auto part = [&](int32_t index, uint32_t depth) {
    return node(MovieRole::kGenericMeter, false, depth, 30, index);
  };
  // Index and depth must both fit: 40 is the notch at depth 43 and nothing at 42. Extra nodes
  // above the HUD or below the part do not disturb the match, but a missing or altered movie does.
  const struct {
    const char* what;
    std::vector<coop::QelScopeEntry> stack;
    bool valid;
    MeterPart part;
  } cases[] = {
      {"notch at depth 43", {hud, stamina, meter, part(40, 43)}, true, MeterPart::kNotch},
      {"notch at depth 42", {hud, stamina, meter, part(40, 42)}, true, MeterPart::kNone},
      {"mask", {hud, stamina, meter, part(13, 24)}, true, MeterPart::kMask},
      {"right", {hud, stamina, meter, part(26, 30)}, true, MeterPart::kRight},
      {"body", {hud, stamina, meter, part(21, 34)}, true, MeterPart::kBody},
      {"left", {hud, stamina, meter, part(27, 39)}, true, MeterPart::kLeft},
      {"under a node of the HUD", {node(MovieRole::kNone, false, 0, 5), hud, stamina, meter, part(13, 24)}, true,
       MeterPart::kMask},
      {"a child of the part", {hud, stamina, meter, part(13, 24), part(2, 2)}, true, MeterPart::kMask},
      {"stack no longer valid", {hud, stamina, meter, part(13, 24)}, false, MeterPart::kNone},
      {"meter at depth 2", {hud, stamina, node(MovieRole::kGenericMeter, true, 2, 30), part(13, 24)}, true,
       MeterPart::kNone},
      {"stamina meter not exported", {hud, node(MovieRole::kStaminaMeter, false, 172, 20), meter, part(13, 24)}, true,
       MeterPart::kNone},
      {"two movies the same", {hud, node(MovieRole::kStaminaMeter, true, 172, 10), meter, part(13, 24)}, true,
       MeterPart::kNone},
      {"a part of another movie", {hud, stamina, meter, node(MovieRole::kGenericMeter, false, 24, 31, 13)}, true,
       MeterPart::kNone},
      {"too short", {stamina, meter, part(13, 24)}, true, MeterPart::kNone},
  };
  for (const auto& c : cases) {
    // Validity is passed separately from the nodes, so a stack that looks right but was marked
    // invalid still gives no part.
    const coop::ScopeMatch m = coop::MatchMeterScope(c.stack.data(), c.stack.size(), c.valid);
    EXPECT_EQ(m.part, c.part) << c.what;
    EXPECT_EQ(m.matched, c.part != MeterPart::kNone) << c.what;
  }
}

TEST(CoopQelRules, ExportNamesArePrintableAndShorterThan128Bytes) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  uint8_t* base = memory.virtual_membase();
  constexpr uint32_t kName = 0x82990000;
  const auto put = [&](const std::string& text) {
    // The terminator is copied too, so a short name ends properly even over the 128 letters left
    // by an earlier call.
    std::memcpy(base + kName, text.c_str(), text.size() + 1);
    return coop::ReadExportName(base, kName);
  };
  EXPECT_EQ(put("StaminaMeter"), "StaminaMeter");
  EXPECT_EQ(put(std::string(127, 'a')), std::string(127, 'a'));
  // A name that is too long gives an empty string, not its first 127 characters.
  EXPECT_EQ(put(std::string(128, 'a')), "");
  EXPECT_EQ(put("Main\x7FHud"), "");
  EXPECT_EQ(put("Main\tHud"), "");
  EXPECT_EQ(coop::ReadExportName(base, 0), "");
}

}  // namespace
