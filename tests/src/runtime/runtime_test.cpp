/*
 * Drives the runtime from setup to a finished guest thread, using image files written into a
 * temporary game directory. The fixture supplies a configuration whose factories record how they
 * were called, and a one-function table stands for the translated code. Setup has to come before
 * loading, and a successful load before the launch. The other tests check the status that comes
 * back when a file cannot be loaded or a system fails to start.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "audio/audio_system.h"
#include "kernel/kernel_init.h"
#include "kernel/kernel_state.h"
#include "kernel/xthread.h"
#include "runtime/graphics_system.h"
#include "xex_writer.h"

namespace {

namespace fs = std::filesystem;

// The title's main function: r3 = the guest word at image base + 0x100 (big-endian) + 1.
PPC_FUNC(sub_820F0100) {
  uint32_t word;
  // The launch test stores 41 in the last byte of this big-endian word, so the swap gives 41 and
  // r3 becomes 42, the exit code it expects.
  std::memcpy(&word, base + 0x82000100, 4);
  ctx.r3.u64 = __builtin_bswap32(word) + 1;
}

const PPCFuncMapping kTable[] = {{0x820F0100, sub_820F0100}, {0, nullptr}};
// The code range 0x820F0000 to 0x820F0FFF lies within the image range 0x82000000 to 0x820FFFFF,
// and holds the one function in the table.
const PPCImageInfo kImage = {0x820F0000, 0x1000, 0x82000000, 0x100000, kTable, {}};

// Counts setups through a reference, because the runtime takes ownership of the object while the
// test keeps the counter. Setup still runs the base class, but creating a driver reports an error
// status, so no sound output is needed.
struct FakeAudio : ziv::audio::AudioSystem {
  FakeAudio(ziv::runtime::FunctionDispatcher* d, int& setups) : AudioSystem(d), setups(setups) {}
  uint32_t Setup(ziv::system::KernelState* ks) override {
    ++setups;
    return AudioSystem::Setup(ks);
  }
  uint32_t CreateAudioDriver(size_t, ziv::thread::Semaphore*, ziv::audio::AudioDriver**) override {
    return 0xC0000001;
  }
  void DestroyAudioDriver(ziv::audio::AudioDriver*) override {}
  int& setups;
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/ziv_runtime_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    game = pattern;
  }
  void TearDown() override { fs::remove_all(game); }

  void WriteImage(const aerolith::testing::XexLayout& layout) {
    auto bytes = aerolith::testing::WriteXex(layout);
    std::ofstream(game / "default.xex", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                bytes.size());
  }

  // The factories capture the fixture, so the configuration must not be used after the test object
  // is gone. The input factory returns an empty pointer, and Setup is expected to succeed without
  // an input system.
  ziv::RuntimeConfig Config() {
    ziv::RuntimeConfig config;
    config.audio_system_factory = [this](ziv::runtime::FunctionDispatcher* d) {
      dispatcher_seen = d;
      return std::make_unique<FakeAudio>(d, audio_setups);
    };
    config.input_system_factory = [this](bool no_host) {
      input_flag = no_host;
      return std::unique_ptr<ziv::system::IInputSystem>();
    };
    config.kernel_initializer = &ziv::kernel::InitializeKernel;
    return config;
  }

  fs::path game;
  int audio_setups = 0;
  ziv::runtime::FunctionDispatcher* dispatcher_seen = nullptr;
  // Empty until the input factory runs, which tells "never called" apart from "called with false".
  std::optional<bool> input_flag;
};

TEST_F(RuntimeTest, SetupMakesTheSystemsFromTheFactoriesAndLaunchRunsTheImagesEntryPoint) {
  aerolith::testing::XexLayout layout;
  layout.title_id = 0x41540001;
  // 0x104 bytes reach just to the end of the word at offset 0x100, and byte 0x103 is its lowest
  // byte.
  layout.basefile.assign(0x104, 0);
  layout.basefile[0x103] = 41;
  WriteImage(layout);

  ziv::Runtime runtime(game, game / "user", {}, game / "cache", {});
  ASSERT_EQ(runtime.Setup(kImage, Config()), ziv::status::kSuccess);
  EXPECT_EQ(audio_setups, 1);
  EXPECT_EQ(dispatcher_seen, &runtime.function_dispatcher());
  EXPECT_EQ(input_flag, false);
  ASSERT_NE(runtime.kernel_state(), nullptr);
  EXPECT_EQ(ziv::system::kernel_state(), runtime.kernel_state());

  ASSERT_EQ(runtime.LoadXexImage("game:\\default.xex"), ziv::status::kSuccess);
  EXPECT_EQ(runtime.kernel_state()->title_id(), 0x41540001u);
  auto thread = runtime.PrepareModuleLaunch();
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->main_thread());
  EXPECT_FALSE(thread->signalled());  // created suspended
  // The thread is created suspended, so without this call the wait below would not return.
  thread->Resume();
  thread->Wait(0, 0, false, nullptr);
  EXPECT_EQ(thread->exit_code(), 42u);
}

TEST_F(RuntimeTest, ImagesThatCannotBeLoadedGiveTheirStatus) {
  ziv::Runtime runtime(game);
  ASSERT_EQ(runtime.Setup(kImage, Config()), ziv::status::kSuccess);
  // The game directory is still empty here, and the next line names no device at all; both give
  // the same status.
  EXPECT_EQ(runtime.LoadXexImage("game:\\default.xex"), ziv::status::kObjectNameNotFound);
  EXPECT_EQ(runtime.LoadXexImage("nodevice"), ziv::status::kObjectNameNotFound);

  aerolith::testing::XexLayout compressed;
  compressed.compression_type = 1;
  WriteImage(compressed);
  // The d: path reaches the same file as game:, since the answer is about its compression and not
  // a missing name.
  EXPECT_EQ(runtime.LoadXexImage("d:\\default.xex"), ziv::status::kNotSupported);

  std::ofstream(game / "default.xex") << "MZ not an image";
  EXPECT_EQ(runtime.LoadXexImage("game:\\default.xex"), ziv::status::kInvalidImage);

  // Header intact, image data cut short.
  auto bytes = aerolith::testing::WriteXex({});
  // Dropping 0x800 bytes from the end leaves the header readable but the image incomplete.
  bytes.resize(bytes.size() - 0x800);
  std::ofstream(game / "default.xex", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  EXPECT_EQ(runtime.LoadXexImage("game:\\default.xex"), ziv::status::kInvalidImage);

  // A FIFO is refused at once, not waited on for a writer.
  fs::remove(game / "default.xex");
  ASSERT_EQ(mkfifo((game / "default.xex").c_str(), 0600), 0);
  EXPECT_EQ(runtime.LoadXexImage("game:\\default.xex"), ziv::status::kInvalidImage);
  // No load succeeded in this test, so there is no module to launch and the result is empty.
  EXPECT_FALSE(runtime.PrepareModuleLaunch());
}

TEST_F(RuntimeTest, AFailingAudioSystemFailsSetup) {
  ziv::Runtime runtime(game);
  auto config = Config();
  struct Failing : FakeAudio {
    using FakeAudio::FakeAudio;
    // Setup must hand this status back unchanged instead of replacing it with a general error.
    uint32_t Setup(ziv::system::KernelState*) override { return 0xC00000E5; }
  };
  int setups = 0;
  config.audio_system_factory = [&](ziv::runtime::FunctionDispatcher* d) { return std::make_unique<Failing>(d, setups); };
  EXPECT_EQ(runtime.Setup(kImage, std::move(config)), 0xC00000E5u);
}

TEST(GpuPlugins, AnUnknownNameGivesNothingAndARegisteredOneItsSystem) {
  EXPECT_EQ(ziv::system::LoadGpuPlugin("nonexistent", "any"), nullptr);
  // The factory receives the api string given to LoadGpuPlugin; this one ignores it.
  ziv::system::RegisterGpuPlugin("test-gpu", [](std::string_view api) {
    return std::make_unique<ziv::system::PresentationGraphicsSystem>();
  });
  EXPECT_NE(ziv::system::LoadGpuPlugin("test-gpu", "any"), nullptr);
}

}  // namespace
