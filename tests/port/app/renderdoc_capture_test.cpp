#include "renderdoc_capture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_renderdoc.h"

namespace {

namespace fs = std::filesystem;

class RenderDocTrigger : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rdc_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    trigger = dir / "capture.now";
    // The table holds plain function pointers, so these lambdas can't capture the fixture and
    // reach the log through a static function.
    api.StartFrameCapture = [](void*, void*) { Log().push_back("start"); };
    api.EndFrameCapture = [](void*, void*) -> uint32_t {
      Log().push_back("end");
      return 1;
    };
    // The log is static and outlives each test, so entries of an earlier test have to be dropped.
    Log().clear();
  }
  void TearDown() override { fs::remove_all(dir); }
  static std::vector<std::string>& Log() {
    static std::vector<std::string> log;
    return log;
  }
  void Touch() { std::ofstream(trigger) << ""; }
  // Runs frames [from, to] and returns "frame:call" for each call.
  std::vector<std::string> Run(aerolith::RenderDocCaptureTrigger& t, uint64_t from, uint64_t to) {
    std::vector<std::string> seen;
    for (uint64_t f = from; f <= to; ++f) {
      // Whatever the log gains beyond this size was called during frame f, which gives each call
      // its frame number.
      size_t before = Log().size();
      t.OnGuestFrame(f);
      for (size_t i = before; i < Log().size(); ++i) seen.push_back(std::to_string(f) + ":" + Log()[i]);
    }
    return seen;
  }

  fs::path dir, trigger;
  aerolith::RenderDocApi api{};
  int api_requests = 0;
};

TEST_F(RenderDocTrigger, AFileAtFrame15CapturesUpToFrame18AndIsConsumed) {
  aerolith::RenderDocCaptureTrigger t(trigger.string(), [&] { return &api; });
  Touch();
  // The capture starts at 15 and ends three frames later. The run goes on past 30 to show that the
  // consumed file starts no second capture.
  EXPECT_EQ(Run(t, 1, 40), (std::vector<std::string>{"15:start", "18:end"}));
  EXPECT_FALSE(fs::exists(trigger));
}

TEST_F(RenderDocTrigger, AFileThatAppearsLaterWaitsForTheNextMultipleOf15) {
  aerolith::RenderDocCaptureTrigger t(trigger.string(), [&] { return &api; });
  EXPECT_TRUE(Run(t, 1, 16).empty());
  Touch();
  // The file came after frame 15 had passed, so it waits until 30, and the capture ends at 33.
  EXPECT_EQ(Run(t, 17, 33), (std::vector<std::string>{"30:start", "33:end"}));
}

TEST_F(RenderDocTrigger, WithoutRenderDocOrWithoutAPathNothingIsTouched) {
  Touch();
  aerolith::RenderDocCaptureTrigger absent(trigger.string(), [&] {
    ++api_requests;
    return static_cast<aerolith::RenderDocApi*>(nullptr);
  });
  EXPECT_TRUE(Run(absent, 1, 45).empty());
  EXPECT_TRUE(fs::exists(trigger));
  EXPECT_EQ(api_requests, 3);  // asked at 15, 30 and 45 only
  aerolith::RenderDocCaptureTrigger off("", [&] { return &api; });
  EXPECT_TRUE(Run(off, 1, 45).empty());
  EXPECT_TRUE(fs::exists(trigger));
}

TEST(RenderDocLibrary, OnlyALoadedLibraryIsUsedAndItsTableIsAskedForVersion10102) {
  // Not in the process: not loaded from here either. Asked in a process of its own (the threadsafe style runs the
  // program again for this test alone), since the program's other tests load the stand-in and it stays loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // RTLD_NOLOAD returns a handle only for a library that is already in the process, so a null
  // result shows that the lookup did not load it.
  EXPECT_EXIT(std::_Exit(aerolith::LoadRenderDocApi() == nullptr &&
                                 dlopen(FAKE_RENDERDOC_PATH, RTLD_NOW | RTLD_NOLOAD) == nullptr
                             ? 0
                             : 1),
              ::testing::ExitedWithCode(0), "");
  void* library = dlopen(FAKE_RENDERDOC_PATH, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto* control = static_cast<FakeRenderDocControl*>(dlsym(library, "fake_renderdoc_control"));
  ASSERT_NE(control, nullptr);
  aerolith::RenderDocApi* api = aerolith::LoadRenderDocApi();
  ASSERT_NE(api, nullptr);
  // Other tests in the same process may have left events in this list, so only the last one is
  // compared.
  EXPECT_EQ(control->events()->back(), "get_api 10102");
  control->set_refuse_version(1);
  EXPECT_EQ(aerolith::LoadRenderDocApi(), nullptr);
  // The switch lives in the library, which stays loaded, so it must be cleared for whatever asks
  // for the table next.
  control->set_refuse_version(0);
}

}  // namespace
