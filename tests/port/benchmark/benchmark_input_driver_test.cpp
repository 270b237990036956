/*
 * Tests the input path that lets a text file play the part of a gamepad. The first part feeds
 * strings to the command parser; the second builds drivers on a temporary file and a fake clock,
 * and reads the resulting pad state and log. The last parts check which user each device is routed
 * to, and the installation into a real runtime's input system. The fixtures share process-wide
 * state (the clock, the log sinks, the environment), so it is set before a driver is built and
 * undone after each test.
 */
#include "benchmark_input_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "cpu/ppc/ppc_image.h"
#include "input/input_system.h"
#include "runtime/runtime.h"
#include "title_benchmark.h"

namespace {

namespace bm = aerolith::benchmark;
using namespace ziv::input;

// ---- The command grammar ----

struct GrammarCase {
  const char* text;
  bool accepted;
};

// Shown with its separators spelled out, so each case has a readable name.
void PrintTo(const GrammarCase& c, std::ostream* os) {
  *os << '"';
  for (const char* p = c.text; *p; ++p) {
    if (*p == '\t') {
      *os << "\\t";
    } else if (*p == '\r') {
      *os << "\\r";
    } else if (*p == '\n') {
      *os << "\\n";
    } else {
      *os << *p;
    }
  }
  *os << '"';
}

class CommandGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(CommandGrammar, AcceptsOnlyWellFormedCommandsInRange) {
  bm::BenchmarkCommand command;
  EXPECT_EQ(bm::ParseBenchmarkCommand(GetParam().text, command), GetParam().accepted);
}

// The words are sequence, duration, buttons, left_y, right_x, right_y, left_trigger,
// right_trigger, left_x. Four, eight and nine words pass here; three, five, seven and ten fail, so
// a stick or trigger pair cannot be half given. Limits are tested on both sides: duration 1 to
// 30000, buttons up to 65535, triggers up to 255, sticks -32768 to 32767. The sequence may be as
// large as 2^64 - 1, and one more is rejected rather than wrapped. A plus sign is refused, while
// tabs, carriage returns and newlines separate words as spaces do.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandGrammar,
    ::testing::Values(GrammarCase{"1 500 4096 0", true}, GrammarCase{"1 0 0 0", false},
                      GrammarCase{"1 30000 0 0", true}, GrammarCase{"1 30001 0 0", false},
                      GrammarCase{"1 1 65535 0", true}, GrammarCase{"1 1 65536 0", false},
                      GrammarCase{"1 1 0 0 0 0 255 255", true}, GrammarCase{"1 1 0 0 0 0 256 0", false},
                      GrammarCase{"1 1 0 0 0 0 0 256", false}, GrammarCase{"1 1 0 32767", true},
                      GrammarCase{"1 1 0 32768", false}, GrammarCase{"1 1 0 -32768", true},
                      GrammarCase{"1 1 0 -32769", false}, GrammarCase{"1 1 0 0 0 32768", false},
                      GrammarCase{"1 1 0 0 0 0 0 0 -32768", true}, GrammarCase{"1 1 0 0 0 0 0 0 32768", false},
                      GrammarCase{"1 1 0 -", false}, GrammarCase{"1 1 0 +1", false},
                      GrammarCase{"-1 1 0 0", false}, GrammarCase{"18446744073709551615 1 0 0", true},
                      GrammarCase{"18446744073709551616 1 0 0", false}, GrammarCase{"1 1 0", false},
                      GrammarCase{"1 1 0 0 5", false}, GrammarCase{"1 1 0 0 0 0 7", false},
                      GrammarCase{"1 1 0 0 0 0 0 0 0 0", false}, GrammarCase{"1 1 0 0x", false},
                      GrammarCase{"1 1 0 0 junk", false}, GrammarCase{"\t\r\n1\t500\r4096\n0\r\n", true},
                      GrammarCase{"", false}, GrammarCase{" \n", false}));

// Each word has a different value, so two swapped fields would fail. Note that left_x is the ninth
// word, far from left_y, which is the fourth.
TEST(CommandGrammarValues, EveryWordLandsInItsField) {
  bm::BenchmarkCommand c;
  ASSERT_TRUE(bm::ParseBenchmarkCommand("2 1000 7 32767 -5 6 10 20 -32768\n", c));
  EXPECT_EQ(c.sequence, 2u);
  EXPECT_EQ(c.duration_ms, 1000u);
  EXPECT_EQ(c.buttons, 7);
  EXPECT_EQ(c.left_y, 32767);
  EXPECT_EQ(c.right_x, -5);
  EXPECT_EQ(c.right_y, 6);
  EXPECT_EQ(c.left_trigger, 10);
  EXPECT_EQ(c.right_trigger, 20);
  EXPECT_EQ(c.left_x, -32768);
}

// ---- The driver, on a fake clock ----

uint64_t g_now_ms = 0;
// Time stands still until a test changes g_now_ms, so expiry and polling can be checked to the
// millisecond without sleeping.
uint64_t FakeNowMs() { return g_now_ms; }

// Reads byte by byte, so the result does not depend on the host's byte order: 0x10 0x00 gives
// 4096.
uint16_t Be16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return uint16_t(b[0] << 8 | b[1]);
}
// Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t Be32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// Each test builds its own driver in its body, after SetUp has installed the clock. Write comes
// before the driver when the first query should already see a command.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // share the path, hence the removal before and after each.
    path_ = std::filesystem::temp_directory_path() / ("bench_input_" + std::to_string(getpid()));
    std::filesystem::remove(path_);
    g_now_ms = 1000;
    bm::benchmark_input_testing::SetClock(FakeNowMs);
    sink_ = std::make_shared<ziv::LogCaptureSink>();
    // Captures the bare message, so that whole log lines can be compared.
    sink_->set_pattern("%v");
    ziv::AddSink(sink_);
  }
  void TearDown() override {
    ziv::RemoveSink(sink_);
    bm::benchmark_input_testing::SetClock(nullptr);
    std::filesystem::remove(path_);
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // driver's next poll. Earlier content is replaced.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  X_INPUT_STATE State(bm::BenchmarkDriver& driver) {
    X_INPUT_STATE s;
    // The filler makes any byte that the driver leaves unwritten show up in the comparisons.
    std::memset(&s, 0xCD, sizeof(s));
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(driver.GetDeviceState(bm::BenchmarkDeviceId(0), &s), 0u);
    return s;
  }
  // This and Packet each make a full state query, which may itself poll the file or let a command
  // expire.
  uint16_t Buttons(bm::BenchmarkDriver& driver) {
    X_INPUT_STATE s = State(driver);
    return Be16(&s.gamepad.buttons);
  }
  uint32_t Packet(bm::BenchmarkDriver& driver) {
    X_INPUT_STATE s = State(driver);
    return Be32(&s.packet_number);
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const auto& e : sink_->TakeSnapshot().entries) {
      if (e.logger_name == "core") lines.push_back(e.text);
    }
    return lines;
  }
  std::filesystem::path path_;
  std::shared_ptr<ziv::LogCaptureSink> sink_;
};

// The command is applied at 1000 ms and lasts 500 ms, with the end excluded: still held at 1499,
// neutral at 1500.
TEST_F(DriverTest, ACommandHoldsForItsDurationThenThePadIsNeutral) {
  Write("1 500 4096 0\n");
  bm::BenchmarkDriver driver(path_.string(), 0);
  EXPECT_EQ(Buttons(driver), 4096);
  g_now_ms += 499;
  EXPECT_EQ(Buttons(driver), 4096);
  g_now_ms += 1;
  EXPECT_EQ(Buttons(driver), 0);
  // The same file, read again at later polls, is not applied again.
  g_now_ms += 1000;
  EXPECT_EQ(Buttons(driver), 0);
  // A single entry for the whole test: reading the same sequence again logs nothing either.
  EXPECT_EQ(Lines(), std::vector<std::string>{"benchmark input: accepted 1 500 4096 0\nport=0"});
}

// Durations of 10 s keep expiry out of this test. Sequence 5 is read at 1000 ms; 6 is on disk at
// 1099 but is seen at 1100; 4 is read at 1200 and loses to 6.
TEST_F(DriverTest, OnlyAGreaterSequenceReplacesTheCommandAndTheFileIsPolledEvery100Ms) {
  Write("5 10000 1 0");
  bm::BenchmarkDriver driver(path_.string(), 0);
  EXPECT_EQ(Buttons(driver), 1);
  Write("6 10000 2 0");
  g_now_ms += 99;
  EXPECT_EQ(Buttons(driver), 1);  // before the next poll
  g_now_ms += 1;
  EXPECT_EQ(Buttons(driver), 2);
  Write("4 10000 3 0");
  g_now_ms += 100;
  EXPECT_EQ(Buttons(driver), 2);
}

TEST_F(DriverTest, FilesOf128BytesOrEmptyAreIgnored) {
  std::string padded = "1 500 4096 0";
  // The 12-character command is padded with spaces, which the grammar skips, so the length alone
  // decides: 127 bytes are accepted and 128 are not.
  padded.resize(127, ' ');
  for (const std::string& text : {padded + " ", std::string()}) {
    Write(text);
    // A new driver for each text: the clock does not move here, so a reused one would not be due
    // for another poll.
    bm::BenchmarkDriver driver(path_.string(), 0);
    EXPECT_EQ(Buttons(driver), 0) << text.size();
  }
  Write(padded);
  bm::BenchmarkDriver driver(path_.string(), 0);
  EXPECT_EQ(Buttons(driver), 4096);
}

// The command is applied at 1100 ms and expires at 1400, and each of the two changes adds one. The
// file still holds sequence 1 at 1400 and 1500, so applying it again would show as a further
// packet.
TEST_F(DriverTest, ThePacketNumberAdvancesOncePerChange) {
  bm::BenchmarkDriver driver(path_.string(), 0);
  EXPECT_EQ(Packet(driver), 0u);  // neutral from the start
  Write("1 300 8 0");
  g_now_ms += 100;
  EXPECT_EQ(Packet(driver), 1u);
  g_now_ms += 100;
  EXPECT_EQ(Packet(driver), 1u);  // repeated state
  g_now_ms += 200;
  EXPECT_EQ(Packet(driver), 2u);  // back to neutral
  g_now_ms += 100;
  EXPECT_EQ(Packet(driver), 2u);
}

TEST_F(DriverTest, TheStateIsWrittenInTheGuestsBigEndianLayout) {
  // 258 is 0x0102, 772 is 0x0304 and -2 is 0xFFFE, so a value written in the wrong byte order
  // changes the bytes. The last word, -32768, lands ahead of left Y in the structure.
  Write("2 1000 258 32767 -2 772 10 20 -32768");
  bm::BenchmarkDriver driver(path_.string(), 0);
  X_INPUT_STATE s = State(driver);
  const uint8_t expected[16] = {0,    0,    0, 1,  // packet number
                                0x01, 0x02,        // buttons
                                10,   20,          // triggers
                                0x80, 0x00,        // left stick X
                                0x7F, 0xFF,        // left stick Y
                                0xFF, 0xFE,        // right stick X
                                0x03, 0x04};       // right stick Y
  EXPECT_EQ(std::memcmp(&s, expected, sizeof(expected)), 0);
}

TEST_F(DriverTest, ForeignDevicesAreNotConnectedAndCapabilitiesAreFull) {
  bm::BenchmarkDriver driver(path_.string(), 0);
  // The foreign identifier is a real one, that of port 1, so the driver must compare the port as
  // well and not just recognise a benchmark device.
  const uint64_t own = bm::BenchmarkDeviceId(0), foreign = bm::BenchmarkDeviceId(1);
  X_INPUT_STATE state{};
  X_INPUT_CAPABILITIES caps;
  EXPECT_EQ(driver.GetDeviceState(foreign, &state), kDeviceNotConnected);
  EXPECT_EQ(driver.GetCapabilities(foreign, &caps), kDeviceNotConnected);
  EXPECT_EQ(driver.SetVibration(foreign, nullptr), kDeviceNotConnected);
  EXPECT_EQ(driver.GetKeystroke(foreign, nullptr), kDeviceNotConnected);
  // For the driver's own device a null pointer is accepted by these three calls, and the keystroke
  // query reports an empty queue.
  EXPECT_EQ(driver.SetVibration(own, nullptr), 0u);
  EXPECT_EQ(driver.GetKeystroke(own, nullptr), kInputEmpty);
  EXPECT_EQ(driver.GetCapabilities(own, nullptr), 0u);

  std::memset(&caps, 0xCD, sizeof(caps));
  ASSERT_EQ(driver.GetCapabilities(own, &caps), 0u);
  const uint8_t expected[20] = {1, 1, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&caps, expected, sizeof(expected)), 0);
}

TEST(BenchmarkDevice, IdentifiersAndNamesByPort) {
  EXPECT_EQ(bm::BenchmarkDeviceId(0), 0x4B5842454E434800ull);
  EXPECT_EQ(bm::BenchmarkDeviceId(1), 0x4B5842454E434801ull);
  std::vector<DeviceInfo> devices;
  // Both calls append to one vector, so AppendDevices must keep what is already there.
  bm::BenchmarkDriver("a", 0).AppendDevices(devices);
  bm::BenchmarkDriver("b", 1).AppendDevices(devices);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].id, bm::BenchmarkDeviceId(0));
  EXPECT_EQ(devices[0].name, "Local benchmark");
  EXPECT_EQ(devices[1].id, bm::BenchmarkDeviceId(1));
  EXPECT_EQ(devices[1].name, "Local benchmark P2");
  EXPECT_TRUE(devices[0].connected && devices[1].connected);
  EXPECT_EQ(devices[0].kind, 0u);
  EXPECT_TRUE(devices[0].detail.empty());
}

// ---- Co-op routing ----

TEST(CoopBenchmarkAssignment, UserOneGetsThePortOneDeviceAndOthersGoBySlot) {
  bm::CoopBenchmarkAssignment assignment;
  std::vector<DeviceInfo> devices = {{0x10, 0, "pad", "", true},
                                     {bm::BenchmarkDeviceId(1), 0, "p2", "", true},
                                     {0x20, 0, "pad", "", true}};
  // The port-one device takes up no slot: without it, 0x10 is slot 0 and 0x20 is slot 1. Had it
  // been counted, 0x20 would have gone to user 2, who gets nothing. User 1 receives the slot's
  // device first and the benchmark device after it.
  assignment.OnDevicesChanged(devices);
  std::vector<uint64_t> user0, user1, user2;
  assignment.DevicesForUser(0, user0);
  assignment.DevicesForUser(1, user1);
  assignment.DevicesForUser(2, user2);
  EXPECT_EQ(user0, std::vector<uint64_t>{0x10});
  EXPECT_EQ(user1, (std::vector<uint64_t>{0x20, bm::BenchmarkDeviceId(1)}));
  EXPECT_TRUE(user2.empty());

  // Once the port-one device is gone from the list, user 1 must be left with the slot's device
  // alone.
  devices.erase(devices.begin() + 1);
  assignment.OnDevicesChanged(devices);
  user1.clear();
  assignment.DevicesForUser(1, user1);
  EXPECT_EQ(user1, std::vector<uint64_t>{0x20});
}

// ---- Installation ----

class InstallTest : public DriverTest {
 protected:
  // The base SetUp runs first, and TearDown undoes the steps in reverse. Both variables are
  // cleared so that values from the calling shell cannot install a driver.
  void SetUp() override {
    DriverTest::SetUp();
    bm::benchmark_input_testing::Reset();
    unsetenv("KX_BENCH_INPUT");
    unsetenv("KX_BENCH_INPUT_P2");
    ziv::RuntimeConfig config;
    config.input_system_factory = [](bool no_host) { return CreateDefaultInputSystem(no_host); };
    ASSERT_EQ(runtime_.Setup(PPCImageConfig, std::move(config)), 0u);
    input_ = dynamic_cast<InputSystem*>(runtime_.input_system());
    ASSERT_NE(input_, nullptr);
  }
  void TearDown() override {
    unsetenv("KX_BENCH_INPUT");
    unsetenv("KX_BENCH_INPUT_P2");
    bm::benchmark_input_testing::Reset();
    DriverTest::TearDown();
  }
  ziv::Runtime runtime_;
  // Looked up from runtime_ in SetUp and not deleted here.
  InputSystem* input_ = nullptr;
};

TEST_F(InstallTest, WithoutTheCommandFileNothingIsInstalled) {
  setenv("KX_BENCH_INPUT", "", 1);
  bm::InstallBenchmarkInput(&runtime_);
  EXPECT_TRUE(input_->Devices().empty());
  EXPECT_TRUE(Lines().empty());
}

TEST_F(InstallTest, TheCommandFileDrivesUserZeroAndPortOneStaysOffWithoutCoopInput) {
  setenv("KX_BENCH_INPUT", path_.c_str(), 1);
  // Port one's variable is set too, so the single device found below shows that the variable is
  // not enough by itself.
  setenv("KX_BENCH_INPUT_P2", (path_.string() + "2").c_str(), 1);
  ASSERT_FALSE(bm::IsActive());
  bm::InstallBenchmarkInput(&runtime_);

  auto devices = input_->Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, bm::BenchmarkDeviceId(0));
  EXPECT_EQ(Lines(), std::vector<std::string>{"benchmark input: enabled local command file " + path_.string()});
  EXPECT_NE(dynamic_cast<SlotAssignment*>(bm::MakeCoopDeviceAssignment().get()), nullptr);

  // Written after the installation: the driver must pick up a file that did not exist when it was
  // installed.
  Write("1 500 4096 0");
  EXPECT_EQ(input_->DevicesForUser(0), std::vector<uint64_t>{bm::BenchmarkDeviceId(0)});
  X_INPUT_STATE s{};
  // Goes through the input system, so this also covers finding the driver by device identifier; an
  // identifier that no driver owns gives kDeviceNotConnected below.
  ASSERT_EQ(input_->GetDeviceState(bm::BenchmarkDeviceId(0), &s), 0u);
  EXPECT_EQ(Be16(&s.gamepad.buttons), 4096);
  EXPECT_EQ(input_->GetDeviceState(0x1234, &s), kDeviceNotConnected);
}

}  // namespace
