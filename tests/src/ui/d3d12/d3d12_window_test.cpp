// Under Xvfb: a frame handed to the Direct3D 12 presenter appears in the real X window, pixel for pixel, with the
// UI drawers painted over it. The screen is read back by xwd and xwdtopnm.
#include <SDL2/SDL.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "d3d12_frame_writer.h"
#include "d3d12_test_provider.h"
#include "ui/d3d12/d3d12_presenter.h"
#include "ui/sdl_windowed_app_context.h"
#include "ui/window.h"

namespace {

namespace fs = std::filesystem;
using ziv::test::R10G10B10A2;
using ziv::ui::d3d12::D3D12Presenter;
using ziv::ui::d3d12::D3D12Provider;

// An X server of the test's own, on a display it picks; DISPLAY names it while it runs. It also ends by itself once
// its last client has gone (-terminate), should the test die before it can end it.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", fd,    "-screen",   "0",
                                     "640x480x24",    "-nolisten",  "tcp", "-terminate"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    char c;
    while (pid_ && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (!number.empty()) {
      display_ = ":" + number;
      setenv("DISPLAY", display_.c_str(), 1);
    }
  }
  ~Xvfb() {
    if (pid_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

// A UI drawer that fills a rectangle through the provider's immediate drawer, as the overlays draw.
class BoxDrawer final : public ziv::ui::UIDrawer {
 public:
  explicit BoxDrawer(ziv::ui::ImmediateDrawer& immediate) : immediate_(immediate) {}
  void Draw(ziv::ui::UIDrawContext& context) override {
    const float l = kRect.x, t = kRect.y, r = kRect.x + kRect.w, b = kRect.y + kRect.h;
    const uint32_t yellow = 0xFF00FFFFu;  // R, G, B, A bytes: 255, 255, 0, 255
    const ziv::ui::ImmediateVertex vertices[4] = {
        {l, t, 0, 0, yellow}, {r, t, 0, 0, yellow}, {r, b, 0, 0, yellow}, {l, b, 0, 0, yellow}};
    const uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
    ziv::ui::ImmediateDraw draw;
    draw.vertices = vertices;
    draw.vertex_count = 4;
    draw.indices = indices;
    draw.index_count = 6;
    immediate_.Begin(context);
    immediate_.Draw(draw);
    immediate_.End();
  }
  static constexpr SDL_Rect kRect = {10, 8, 20, 12};

 private:
  ziv::ui::ImmediateDrawer& immediate_;
};

// Samples scaled to 16 bits (an 8-bit value v reads v * 257).
struct Image {
  int width = 0, height = 0;
  std::vector<uint16_t> rgb;
};

// A binary PPM (P6) of maxval 255 or 65535 (what xwdtopnm gives for a 32-bit visual).
Image ParsePpm(const std::string& data) {
  Image image;
  std::istringstream in(data);
  std::string magic;
  int maxval = 0;
  in >> magic >> image.width >> image.height >> maxval;
  in.get();
  if (magic != "P6" || (maxval != 255 && maxval != 65535) || image.width <= 0 || image.height <= 0) return {};
  const size_t samples = size_t(image.width) * image.height * 3;
  const size_t bytes = maxval == 255 ? 1 : 2;
  std::string raw(samples * bytes, '\0');
  if (!in.read(raw.data(), raw.size())) return {};
  image.rgb.resize(samples);
  for (size_t i = 0; i < samples; ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(raw.data()) + i * bytes;
    image.rgb[i] = bytes == 1 ? uint16_t(p[0] * 257) : uint16_t((p[0] << 8) | p[1]);
  }
  return image;
}

class WindowTest : public ziv::test::D3D12ProviderTest {};

TEST_F(WindowTest, AFrameHandedToThePresenterAppearsInTheWindowUnderTheUi) {
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb could not be started (scripts/install-deps installs it)";
  setenv("SDL_VIDEODRIVER", "x11", 1);
  constexpr uint32_t kWidth = 96, kHeight = 64;

  // The window goes first, while the presenter it paints through still exists.
  ziv::ui::SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  std::unique_ptr<D3D12Provider> provider = D3D12Provider::Create();
  ASSERT_TRUE(provider);
  std::unique_ptr<ziv::ui::Presenter> presenter = provider->CreatePresenter();
  ASSERT_TRUE(presenter);
  std::unique_ptr<ziv::ui::Window> window = ziv::ui::Window::Create(context, "d3d12 frame", kWidth, kHeight);
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->Open());
  window->SetPresenter(presenter.get());
  std::unique_ptr<ziv::ui::ImmediateDrawer> immediate = provider->CreateImmediateDrawer();
  ASSERT_TRUE(immediate);
  immediate->SetPresenter(presenter.get());
  BoxDrawer box(*immediate);
  presenter->AddUIDrawer(&box, 0);

  // Every texel a different mix of the four exactly representable levels.
  std::vector<uint32_t> frame(kWidth * kHeight);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x)
      frame[y * kWidth + x] = R10G10B10A2((x % 4) * 341, (y % 4) * 341, ((x / 4 + y / 4) % 4) * 341, 3);
  }
  ziv::test::D3D12FrameWriter writer(*provider);
  writer.SetFrame(frame, kWidth, kHeight);
  ASSERT_TRUE(presenter->RefreshGuestOutput(kWidth, kHeight, kWidth, kHeight, writer.Refresher()));

  // Let the window map, then paint until the frame has reached it.
  for (int i = 0; i < 10; ++i) {
    SDL_PumpEvents();
    window->Paint();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The screen, as the screenshot helper takes it (xwdtopnm misreads the byte order of SDL's 32-bit window
  // visual when the window alone is dumped); the window is cut out at its place on the screen.
  int left = 0, top = 0;
  SDL_GetWindowPosition(window->sdl_window(), &left, &top);
  char pattern[] = "/tmp/d3d12_window_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern, xwd = dir / "window.xwd";
  test_support::ChildResult shot =
      test_support::RunChild({"/usr/bin/xwd", "-display", xvfb.display(), "-root", "-silent", "-out", xwd.string()});
  ASSERT_TRUE(shot.started) << shot.error;
  ASSERT_EQ(shot.exit_code, 0) << shot.err;
  test_support::ChildResult pnm = test_support::RunChild({"/usr/bin/xwdtopnm", xwd.string()});
  fs::remove_all(dir);
  ASSERT_TRUE(pnm.started) << pnm.error;
  ASSERT_EQ(pnm.exit_code, 0) << pnm.err;
  Image image = ParsePpm(pnm.out);
  ASSERT_GE(image.width, left + int(kWidth));
  ASSERT_GE(image.height, top + int(kHeight));

  auto level = [](uint32_t ten) { return uint8_t((ten * 255 + 511) / 1023); };
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint16_t* got = &image.rgb[(size_t(top + y) * image.width + left + x) * 3];
      const SDL_Rect r = BoxDrawer::kRect;
      const bool in_box = int(x) >= r.x && int(x) < r.x + r.w && int(y) >= r.y && int(y) < r.y + r.h;
      const uint32_t texel = frame[y * kWidth + x];
      const uint8_t want[3] = {in_box ? uint8_t(255) : level(texel & 0x3FF),
                               in_box ? uint8_t(255) : level((texel >> 10) & 0x3FF),
                               in_box ? uint8_t(0) : level((texel >> 20) & 0x3FF)};
      ASSERT_TRUE(got[0] == want[0] * 257 && got[1] == want[1] * 257 && got[2] == want[2] * 257)
          << "pixel " << x << "," << y << ": " << got[0] / 257.0 << " " << got[1] / 257.0 << " " << got[2] / 257.0
          << " instead of " << int(want[0]) << " " << int(want[1]) << " " << int(want[2]);
    }
  }

  presenter->RemoveUIDrawer(&box);
}

}  // namespace
