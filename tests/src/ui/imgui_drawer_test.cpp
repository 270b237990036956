/*
 * Drives the ImGui drawer and its dialogs through a window on SDL's dummy video driver and checks
 * them by frame counts and by the pixels left in the renderer. The fixture connects window,
 * presenter and immediate drawer first, then creates the ImGui drawer on top of them. A paint
 * reaches the ImGui drawer only while a dialog exists, so the presenter's paint count and the
 * drawer's frame count can differ.
 */
#include "ui/imgui_drawer.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <thread>
#include <vector>

#include "sdl_test_env.h"
#include "ui/console_dialog.h"
#include "ui/debug_overlay_dialog.h"
#include "ui/sdl_graphics_provider.h"
#include "ui/sdl_windowed_app_context.h"
#include "ui/window.h"

namespace {

using namespace ziv::ui;

class DrawerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ziv::test::UseHeadlessVideo();
    ASSERT_TRUE(context.Initialize());
    window = Window::Create(context, "draw", 640, 360);
    ASSERT_TRUE(window);
    window->Open();
    presenter = provider.CreatePresenter();
    immediate = provider.CreateImmediateDrawer();
    immediate->SetPresenter(presenter.get());
    window->SetPresenter(presenter.get());
    static_cast<SDLPresenter*>(presenter.get())->SetClearColor({0, 0, 0, 255});
    drawer = std::make_unique<ImGuiDrawer>(window.get(), 64, nullptr, nullptr);
    drawer->SetPresenter(presenter.get());
    drawer->SetImmediateDrawer(immediate.get());
  }
  // The drawer goes while the window, presenter and immediate drawer it was given still exist. The
  // window is then detached, because the presenter is declared after it and so is destroyed before
  // it.
  void TearDown() override {
    drawer.reset();
    window->SetPresenter(nullptr);
  }

  // Pixels of the top-left corner that are not the black frame behind the UI.
  int LitPixelsTopLeft() {
    SDL_Renderer* renderer = static_cast<SDLPresenter*>(presenter.get())->renderer();
    // The software renderer keeps the last frame in its target until the next clear.
    std::vector<uint32_t> pixels(200 * 80);
    SDL_Rect rect{0, 0, 200, 80};
    EXPECT_EQ(SDL_RenderReadPixels(renderer, &rect, SDL_PIXELFORMAT_ARGB8888, pixels.data(), 200 * 4), 0);
    int lit = 0;
    // The mask drops the alpha byte: the black clear colour reads back as 0xFF000000 and must
    // count as unlit.
    for (uint32_t p : pixels) lit += (p & 0x00FFFFFF) != 0;
    return lit;
  }

  SDLWindowedAppContext context;
  std::unique_ptr<Window> window;
  SDLGraphicsProvider provider;
  std::unique_ptr<Presenter> presenter;
  std::unique_ptr<ImmediateDrawer> immediate;
  std::unique_ptr<ImGuiDrawer> drawer;
};

TEST_F(DrawerTest, NothingIsDrawnWhileNoDialogIsOpen) {
  window->Paint();
  EXPECT_EQ(presenter->paint_count(), 1u);
  EXPECT_EQ(drawer->frame_count(), 0u);
  EXPECT_EQ(LitPixelsTopLeft(), 0);
}

TEST_F(DrawerTest, TheDebugOverlayDrawsItsProvidersValuesUntilItIsDestroyed) {
  int calls = 0;
  auto overlay = std::make_unique<DebugOverlayDialog>(drawer.get(), [&] {
    ++calls;
    return FrameStats{16.7, 59.9, 42};
  });
  // ImGui sizes an auto-fitting window in its first frame and shows it from the second.
  window->Paint();
  window->Paint();
  EXPECT_EQ(drawer->frame_count(), 2u);
  EXPECT_EQ(calls, 2);
  EXPECT_GT(LitPixelsTopLeft(), 100);
  // Destroying the dialog is what takes it off the drawer, so the third paint leaves the frame
  // count at 2 and the corner black again.
  overlay.reset();
  window->Paint();
  EXPECT_EQ(drawer->frame_count(), 2u);
  EXPECT_EQ(LitPixelsTopLeft(), 0);
}

TEST_F(DrawerTest, TheConsoleReadsTheCaptureRing) {
  auto sink = std::make_shared<ziv::LogCaptureSink>();
  auto logger = std::make_shared<spdlog::logger>("core", sink);
  logger->info("a line for the console");
  ConsoleDialog console(drawer.get(), sink);
  window->Paint();
  EXPECT_EQ(drawer->frame_count(), 1u);
  EXPECT_EQ(console.sink()->TakeSnapshot().count, 1u);
}

TEST_F(DrawerTest, AGuestThreadWaitingForAFrameIsReleasedByTheLoopsNextPaint) {
  bool painted = false;
  std::thread guest([&] {
    painted = presenter->RequestPaintAndWait(5000);
    context.CallInUIThread([&] { context.QuitFromUIThread(); });
  });
  // The loop has to run on this thread before the join: the guest blocks until a paint happens
  // here, and only then posts the quit that ends the loop. The join also orders the write to
  // painted before the read below, so a plain bool is enough.
  context.RunMainMessageLoop();
  guest.join();
  EXPECT_TRUE(painted);
  EXPECT_GE(presenter->paint_count(), 1u);
}

}  // namespace
