/*
 * Runs the title's script update frame by frame under a fake clock and checks what the co-op
 * mailbox does with F2 requests and with a Lua script file on disk. The fixture gives each test
 * fresh guest memory and a temporary script path, and the flags choose between session control and
 * the file mailbox. Results are read back from the captured log, the controller port table in
 * guest memory and the session word. Timing matters throughout: file polls and join retries depend
 * on the clock, so a test has to advance it far enough before it expects a reaction. The last two
 * tests need no guest and check the text parsing alone.
 */
#include "coop_lua.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "coop_guest.h"
#include "cpu/function_dispatcher.h"
#include "cpu/ppc/ppc_image.h"

PPC_EXTERN_FUNC(sub_820F0800);  // the title's script update

namespace {

namespace coop = aerolith::coop;
using coop::ScriptOutcome;
using coop::SessionAction;

// The title's script world (coop_world.cpp).
constexpr uint32_t kState = 0x82900100;
// One guest word per controller port: the number of the actor bound to it, or 255 in the tests
// that see port 1 unbound. Port 3's word is at 0x82900810 + 12 = 0x8290081C.
constexpr uint32_t kPorts = 0x82900810;
constexpr uint32_t kP1Context = 0x82900300;

// In nanoseconds. Time stands still between frames, so polls and retries fall on the same frame in
// every run.
uint64_t g_now = 0;
uint64_t FakeNow() { return g_now; }

class CoopMailbox : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = std::make_unique<ziv::memory::Memory>();
    ASSERT_TRUE(memory_->Initialize());
    base_ = memory_->virtual_membase();
    // The guest function table, through which the title's script engine calls its functions.
    ASSERT_TRUE(dispatcher_.Install(PPCImageConfig, *memory_));
    // The pattern keeps only the message text, since the tests compare whole lines.
    sink_ = std::make_shared<ziv::LogCaptureSink>();
    sink_->set_pattern("%v");
    ziv::AddSink(sink_);
    g_now = 1'000'000'000;
    coop::lua_testing::SetClock(FakeNow);
    // The process id keeps test processes that run at the same time out of each other's script
    // file.
    dir_ = std::filesystem::temp_directory_path() / ("coop_mailbox_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    script_ = dir_ / "p2.lua";
  }
  // The log sink, the clock and the flags belong to the process, not to the fixture; left in place
  // they would leak into the next test.
  void TearDown() override {
    ziv::RemoveSink(sink_);
    coop::lua_testing::SetClock(nullptr);
    FLAGS_kx_coop_input = false;
    FLAGS_kx_coop_autojoin = false;
    FLAGS_kx_coop_script_storage_().clear();
    std::filesystem::remove_all(dir_);
  }
  // The mailbox as start-up installs it, then the title's first frame (its world made).
  void Install(bool session_control, bool with_script) {
    FLAGS_kx_coop_input = session_control;
    FLAGS_kx_coop_autojoin = session_control;
    FLAGS_kx_coop_script_storage_() = with_script ? script_.string() : "";
    coop::InstallLuaBridge(memory_.get());
    frame_ = 0;
    Frame();
  }
  // One frame of the title's script update, a little later than the last.
  void Frame(uint64_t advance_ns = 20'000'000) {
    // The clock moves before the update runs, so the update already sees the new time. A default
    // frame is 20 ms, far below the 250 ms file poll, which is why tests that wait for the file
    // pass 300 ms.
    g_now += advance_ns;
    PPCContext ctx{};
    // r1 is the guest stack pointer and r3 the first argument, here the frame number, starting at
    // 0 after Install.
    ctx.r1.u64 = 0x70010000;
    ctx.r3.u64 = frame_++;
    sub_820F0800(ctx, base_);
  }
  void Frames(int count) {
    for (int i = 0; i < count; ++i) Frame();
  }
  void WriteScript(const std::string& text, int64_t mtime) {
    // The stream is a temporary that closes at the end of this statement. It must be closed before
    // the time is set, or its late flush would replace the chosen modification time.
    std::ofstream(script_, std::ios::binary) << text;
    // An explicit time makes two writes in quick succession distinct whatever the file system's
    // time resolution.
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, script_.c_str(), times, 0), 0);
  }
  // The co-op log lines since the last call that start with prefix.
  std::vector<std::string> Take(const std::string& prefix = "coop") {
    std::vector<std::string> lines;
    const auto snapshot = sink_->TakeSnapshot();
    for (size_t i = taken_; i < snapshot.entries.size(); ++i) {
      const auto& e = snapshot.entries[i];
      if (e.logger_name == "core" && e.text.starts_with(prefix)) lines.push_back(e.text);
    }
    // Moves past every captured entry, also those the prefix left out: a Take with a narrow prefix
    // discards the other lines for later calls.
    taken_ = snapshot.entries.size();
    return lines;
  }
  uint32_t Port(uint32_t port) { return ppc_load_u32(base_, kPorts + 4 * port); }

  std::unique_ptr<ziv::memory::Memory> memory_;
  uint8_t* base_ = nullptr;
  ziv::runtime::FunctionDispatcher dispatcher_;
  std::shared_ptr<ziv::LogCaptureSink> sink_;
  std::filesystem::path dir_, script_;
  uint32_t frame_ = 0;
  size_t taken_ = 0;
};

TEST_F(CoopMailbox, F2JoinsP2OnPort1AndF2AgainLeaves) {
  Install(true, false);
  ASSERT_TRUE(coop::SessionControlEnabled());
  EXPECT_EQ(coop::SessionWord(), 0u);
  EXPECT_FALSE(coop::SessionActive());
  const uint32_t mailbox = coop::MailboxAddress();
  ASSERT_NE(mailbox, 0u);
  Take();

  coop::RequestCoopToggle();  // at frame 1 the world is not ready: retried after 1 s
  EXPECT_EQ(Take(), std::vector<std::string>{"coop session request: revision=1 enabled=true"});
  // Four frames are only 80 ms, short of the 1 s retry, so the port must still be unbound; the
  // next frame jumps the full second.
  Frames(4);
  EXPECT_EQ(Port(1), 255u);
  EXPECT_TRUE(Take().empty()) << "a not-ready join logs nothing";
  Frame(1'000'000'000);
  EXPECT_EQ(Take(), (std::vector<std::string>{
                        "coop Lua: actor=2 bound to guest port=1",
                        "coop session spawn: status=0 context=82900300 result=P1=1 P2=2 spawn=10,0,-4 active=true"}));
  EXPECT_EQ(Port(1), 2u);
  // The value fits twice the revision plus the enabled bit: revision 1 joined gives 3, and
  // revision 2 left gives 4 below.
  EXPECT_EQ(coop::SessionWord(), 3u);
  EXPECT_TRUE(coop::SessionActive());
  EXPECT_EQ(coop::ReadGuestString(base_, mailbox + coop::kMailboxChunkNameOffset), "@kx-coop-mailbox");
  Frames(3);
  EXPECT_TRUE(Take().empty()) << "a joined session runs nothing more";

  coop::RequestCoopToggle();
  Frame();
  EXPECT_EQ(Take(), (std::vector<std::string>{"coop session request: revision=2 enabled=false",
                                              "coop session: status=0 result=disabled active=false"}));
  EXPECT_EQ(Port(1), 255u);
  EXPECT_EQ(coop::SessionWord(), 4u);
  EXPECT_EQ(ppc_load_u32(base_, kState), 0u) << "the script stack is restored";
}

TEST_F(CoopMailbox, ABuiltInScriptSkippedForStackHeightIsTriedAgain) {
  Install(true, false);
  Frames(5);  // in gameplay
  coop::RequestCoopToggle();
  // The main state's frame makes the stack look 100,000 values deep.
  ppc_store_u32(base_, kState + 4, uint32_t(-100001));
  Frame();
  // The height is the difference of the state's first two words, 0 - (-100001) = 100001. The word
  // is put back so that the retry finds a normal stack.
  ppc_store_u32(base_, kState + 4, 0);
  EXPECT_EQ(Take("coop Lua"), std::vector<std::string>{"coop Lua: unexpected stack height 100001; script skipped"});
  EXPECT_EQ(Port(1), 255u);
  // The skipped join stays pending and goes through the same 1 s retry as one that was not ready.
  Frame(1'000'000'000);
  EXPECT_EQ(Port(1), 2u) << "the session is not left blocked until the next F2";
  EXPECT_EQ(coop::SessionWord(), 3u);
}

TEST_F(CoopMailbox, TheScriptFileRunsOncePerModification) {
  Install(false, true);
  EXPECT_FALSE(coop::SessionControlEnabled());
  // Without session control the session counts as active from the start, with no join needed.
  EXPECT_EQ(coop::SessionWord(), 1u);
  EXPECT_TRUE(coop::SessionActive());
  EXPECT_EQ(Take(), std::vector<std::string>{"coop Lua: local development mailbox enabled"});
  WriteScript("return \"hello\"", 1000);
  Frame(300'000'000);
  EXPECT_EQ(Take(), (std::vector<std::string>{"coop Lua: queued 14 bytes", "coop Lua: executing 14 bytes context=82900300",
                                              "coop Lua: status=0 context=82900300 result=hello"}));
  Frame(300'000'000);
  EXPECT_TRUE(Take().empty()) << "same modification time";
  // A new content with a byte-order mark, and a syntax error reported with its status.
  WriteScript("\xEF\xBB\xBFreturn \"again\"", 1001);
  // Only 100 ms after the last poll, so the new file is not looked at yet; the next 200 ms bring
  // it to 300 ms, past the interval.
  Frame(100'000'000);
  EXPECT_TRUE(Take().empty()) << "polled every 250 ms";
  Frame(200'000'000);
  // The file holds 17 bytes; the three of the byte-order mark are dropped before the count, which
  // leaves 14.
  EXPECT_EQ(Take(), (std::vector<std::string>{"coop Lua: queued 14 bytes", "coop Lua: executing 14 bytes context=82900300",
                                              "coop Lua: status=0 context=82900300 result=again"}));
  WriteScript("local =", 1002);
  Frame(300'000'000);
  const auto lines = Take();
  ASSERT_EQ(lines.size(), 3u);
  // Only the start of the message is compared, up to the line number; the wording after it is the
  // Lua parser's.
  EXPECT_TRUE(lines[2].starts_with("coop Lua: status=3 context=82900300 result=[string \"kx-coop-mailbox\"]:1:"))
      << lines[2];
}

TEST_F(CoopMailbox, ScriptSizeLimits) {
  Install(false, true);
  Take();
  // The text around the filler is 9 characters, 8 for the opening and 1 for the closing quote, so
  // the script is exactly the largest accepted.
  const std::string body = "return \"" + std::string(65535 - 9, 'a') + "\"";
  ASSERT_EQ(body.size(), 65535u);
  WriteScript(body, 2000);
  Frame(300'000'000);
  auto lines = Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "coop Lua: queued 65535 bytes");
  // One byte too many (65536) and none at all. Each has a later modification time, or the poll
  // would take it for the content already seen.
  for (const auto& [text, time] : {std::pair{body + " ", 2001}, std::pair{std::string(), 2002}}) {
    WriteScript(text, time);
    Frame(300'000'000);
    EXPECT_EQ(Take(), std::vector<std::string>{"coop Lua: script must contain 1..65535 bytes"});
    Frame(300'000'000);
    EXPECT_TRUE(Take().empty()) << "reported once per content";
  }
}

TEST_F(CoopMailbox, AScriptForPlayer2WaitsForP2sContextAndADeletedFileDropsIt) {
  Install(false, true);
  Take();
  WriteScript("-- kx-coop-context: player2\nreturn \"p2\"", 3000);
  Frame(300'000'000);
  // The context line is part of the script and counts: 27 characters, a newline and 11 more make
  // 39.
  EXPECT_EQ(Take(), std::vector<std::string>{"coop Lua: queued 39 bytes"});
  Frames(3);
  EXPECT_TRUE(Take().empty()) << "no actor on port 1";
  std::filesystem::remove(script_);
  // The deletion is noticed only at a poll, so the clock has to pass the interval before the actor
  // appears.
  Frame(300'000'000);
  // An actor on port 1 now: nothing runs, the pending script went with its file.
  ppc_store_u32(base_, 0x82900A00 + 0x300 + 0x30, 1);  // actor 3
  // Actor records are 0x100 bytes apart, so actor 3's starts 0x300 into the table.
  ppc_store_u32(base_, 0x82900A00 + 0x300 + 88, 3);
  ppc_store_u32(base_, kPorts + 4, 3);
  Frames(2);
  EXPECT_TRUE(Take().empty());
  // With its file back it runs in the context of port 1's actor.
  WriteScript("-- kx-coop-context: player2\nreturn \"p2\"", 3001);
  Frame(300'000'000);
  // The context is not P1's 82900300 but the one 0x10 further on.
  EXPECT_EQ(Take().back(), "coop Lua: status=0 context=82900310 result=p2");
}

// A port held by a living actor is refused, while one that still names a vanished actor is taken
// over. Numbers that are not whole are refused rather than rounded.
TEST_F(CoopMailbox, ControllerPortBindingChecks) {
  Install(false, true);
  Frames(2);
  // Actor 3 exists and holds port 2; actor 6 was on port 3 but is gone.
  ppc_store_u32(base_, 0x82900A00 + 0x300 + 0x30, 1);
  ppc_store_u32(base_, 0x82900A00 + 0x300 + 88, 3);
  ppc_store_u32(base_, kPorts + 8, 3);
  ppc_store_u32(base_, kPorts + 12, 6);
  Take();
  struct Case {
    const char* call;
    const char* log;
    const char* result;
  };
  const Case cases[] = {
      {"1, 1.5", "coop Lua: controller port must be an integer in 0..3", "false"},
      {"1, 4", "coop Lua: controller port must be an integer in 0..3", "false"},
      {"1, -1", "coop Lua: controller port must be an integer in 0..3", "false"},
      {"5, 1", "coop Lua: refused actor binding to invalid port 1", "false"},
      {"1, 2", "coop Lua: refused actor binding to occupied port 2 (actor=3)", "false"},
      {"1, 3", "coop Lua: reclaiming stale actor=6 on guest port=3", "true"},
  };
  int64_t time = 4000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    WriteScript(std::string("return tostring(SetActorToDefaultController(") + c.call + "))", ++time);
    Frame(300'000'000);
    const auto lines = Take();
    // The queued and executing lines come first, so the binding's own message is the third.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], c.log);
    EXPECT_EQ(lines.back(), std::string("coop Lua: status=0 context=82900300 result=") + c.result);
  }
  // The takeover wrote actor 1 over the stale 6, and the refused call left actor 3 on port 2.
  EXPECT_EQ(Port(3), 1u);
  EXPECT_EQ(Port(2), 3u);
}

// The index counts from 0, so player2 gives 1. An unknown player or a space before the comment
// gives -1: the line must match from the first character.
TEST(CoopScriptText, ContextLine) {
  EXPECT_EQ(coop::ScriptContextIndex(coop::kJoinScript), 0);
  EXPECT_EQ(coop::ScriptContextIndex(coop::kLeaveScript), 0);
  EXPECT_EQ(coop::ScriptContextIndex("-- kx-coop-context: player2\nx()"), 1);
  EXPECT_EQ(coop::ScriptContextIndex("-- kx-coop-context: player3"), -1);
  EXPECT_EQ(coop::ScriptContextIndex(" -- kx-coop-context: player1"), -1);
}

// Not ready means try again, so it needs status 0 and the exact message; a trailing space already
// makes it a failure. A join succeeds only with two different valid actors and three finite
// coordinates with nothing after them. 4294967297 is 2^32 + 1 and would become 1 if it were cut to
// 32 bits.
TEST(CoopScriptText, OutcomeOfBuiltInScripts) {
  constexpr auto J = SessionAction::kJoin, L = SessionAction::kLeave;
  constexpr auto R = ScriptOutcome::kNotReady, S = ScriptOutcome::kSucceeded, F = ScriptOutcome::kFailed;
  const struct {
    SessionAction kind;
    uint32_t status;
    const char* result;
    ScriptOutcome outcome;
  } cases[] = {
      {J, 0, "world not ready", R},
      {J, 0, "P1 not ready", R},
      {L, 0, "P1 not in gameplay control", R},
      {J, 2, "P1 not ready", F},
      {J, 0, "P1 not ready ", F},
      {J, 0, "P1=1 P2=2 spawn=13,0.5,-4", S},
      {J, 0, "P1=1 P2=2 spawn=1e3,-2.25,0", S},
      {J, 0, "P1=1 P2=1 spawn=13,0,-4", F},        // the same actor twice
      {J, 0, "P1=1 P2=2 spawn=13,0,-4 ", F},       // text after the third coordinate
      {J, 0, "P1=1 P2=2 spawn=13,0,-4x", F},
      {J, 0, "P1=0 P2=2 spawn=13,0,-4", F},
      {J, 0, "P1=1 P2=255 spawn=13,0,-4", F},
      {J, 0, "P1=-1 P2=2 spawn=13,0,-4", F},       // "-1" is no unsigned id
      {J, 0, "P1=1 P2=-2 spawn=13,0,-4", F},
      {J, 0, "P1=1 P2=4294967297 spawn=1,2,3", F},  // past 32 bits
      {J, 0, "P1=1 P2=2 spawn=inf,0,0", F},
      {J, 0, "P1=1 P2=2 spawn=1,nan,0", F},
      {J, 0, "P1=1 P2=2 spawn=1,2", F},
      {J, 0, "disabled", F},
      {L, 0, "disabled", S},
      {L, 0, "disabled ", F},
      {L, 3, "disabled", F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(coop::ClassifyScriptOutcome(c.kind, c.status, c.result), c.outcome);
  }
  coop::JoinResult join;
  ASSERT_TRUE(coop::ParseJoinResult("P1=7 P2=9 spawn=1.5,2,-3", &join));
  EXPECT_EQ(join.p1, 7u);
  EXPECT_EQ(join.p2, 9u);
  // The coordinates are exactly representable in binary, so comparing for equality is sound.
  EXPECT_EQ(join.x, 1.5);
  EXPECT_EQ(join.z, -3.0);
}

}  // namespace
