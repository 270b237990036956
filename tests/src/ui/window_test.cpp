/*
 * Checks a window's life cycle, the order in which its listeners hear events, and the key binding
 * and key code helpers. The window tests attach recorders that append to one shared log, so a
 * single comparison proves both which calls were made and their order across listeners. Events
 * come in either through SDL's queue and the message loop or straight through HandleSdlEvent. The
 * binding and key code tests need neither a window nor the fixture.
 */
#include "ui/window.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdl_test_env.h"
#include "ui/key_binds.h"
#include "ui/sdl_windowed_app_context.h"

namespace {

using ziv::ui::KeyEvent;
using ziv::ui::UIEvent;
using ziv::ui::VirtualKey;
using ziv::ui::Window;

// Writes each callback to a log shared with other recorders, as name:event. allow_close is its
// answer to a close request, and consume_keys makes it mark key events as handled after logging
// them. The log is held by reference and must outlive the recorder.
class Recorder : public ziv::ui::WindowListener, public ziv::ui::WindowInputListener {
 public:
  Recorder(std::vector<std::string>& log, std::string name, bool allow_close = true, bool consume_keys = false)
      : log_(log), name_(std::move(name)), allow_close_(allow_close), consume_keys_(consume_keys) {}
  void OnOpened(UIEvent&) override { log_.push_back(name_ + ":opened"); }
  bool OnCloseRequest(UIEvent&) override {
    log_.push_back(name_ + ":close-request");
    return allow_close_;
  }
  void OnClosing(UIEvent&) override { log_.push_back(name_ + ":closing"); }
  void OnKeyEvent(KeyEvent& e) override {
    log_.push_back(name_ + ":key " + std::to_string(int(e.virtual_key())) + (e.is_repeat() ? " repeat" : ""));
    if (consume_keys_) e.set_handled(true);
  }

 private:
  std::vector<std::string>& log_;
  std::string name_;
  bool allow_close_, consume_keys_;
};

// Builds a key press addressed to the given window by its SDL ID. The window must already have
// been created; fields not set here stay zero.
SDL_Event KeyDown(const Window& window, SDL_Keycode sym, bool repeat = false, uint16_t mod = 0) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.windowID = window.sdl_window_id();
  e.key.keysym.sym = sym;
  e.key.keysym.mod = mod;
  e.key.repeat = repeat ? 1 : 0;
  return e;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ziv::test::UseHeadlessVideo();
    ASSERT_TRUE(context.Initialize());
    window = Window::Create(context, "first", 1280, 720);
    ASSERT_TRUE(window);
  }
  ziv::ui::SDLWindowedAppContext context;
  std::unique_ptr<Window> window;
  std::vector<std::string> log;
};

TEST_F(WindowTest, HasNoClientSizeUntilOpenedThenTheRequestedOne) {
  EXPECT_EQ(window->GetActualPhysicalWidth(), 0u);
  Recorder r(log, "app");
  window->AddListener(&r);
  EXPECT_TRUE(window->Open());
  EXPECT_EQ(window->state(), Window::State::kOpen);
  EXPECT_EQ(window->GetActualPhysicalWidth(), 1280u);
  EXPECT_EQ(window->GetActualPhysicalHeight(), 720u);
  EXPECT_EQ(log, (std::vector<std::string>{"app:opened"}));
  window->SetTitle("aerolith [x]");
  EXPECT_EQ(std::string(SDL_GetWindowTitle(window->sdl_window())), "aerolith [x]");
}

TEST_F(WindowTest, CloseFromTheSystemAsksEveryListenerThenCloses) {
  Recorder a(log, "a"), b(log, "b");
  window->AddListener(&a);
  window->AddListener(&b);
  window->Open();
  // Opening has already logged an opened entry for both recorders; it is dropped so that the
  // comparison covers the close alone.
  log.clear();
  SDL_Event close{};
  close.type = SDL_WINDOWEVENT;
  close.window.event = SDL_WINDOWEVENT_CLOSE;
  close.window.windowID = window->sdl_window_id();
  SDL_PushEvent(&close);
  // The quit is deferred twice: the outer function only posts the inner one, which waits for a
  // later turn. That gives the loop time to take the pushed close event from SDL's queue before it
  // ends.
  context.CallInUIThreadDeferred([&] { context.CallInUIThreadDeferred([&] { context.QuitFromUIThread(); }); });
  context.RunMainMessageLoop();
  EXPECT_EQ(log, (std::vector<std::string>{"a:close-request", "b:close-request", "a:closing", "b:closing"}));
  EXPECT_EQ(window->state(), Window::State::kClosed);
}

TEST_F(WindowTest, ARefusedCloseRequestKeepsTheWindowOpen) {
  Recorder a(log, "a", /*allow_close=*/false);
  window->AddListener(&a);
  window->Open();
  log.clear();
  window->RequestClose();
  // The refusal stops the sequence after the question: no closing entry follows.
  EXPECT_EQ(log, (std::vector<std::string>{"a:close-request"}));
  EXPECT_EQ(window->state(), Window::State::kOpen);
}

TEST_F(WindowTest, InputListenersHearKeysHighestOrderFirstUntilOneHandlesThem) {
  Recorder low(log, "low"), high(log, "high"), consumer(log, "consumer", true, /*consume_keys=*/true);
  window->AddInputListener(&low, 0);
  window->AddInputListener(&high, 64);
  window->HandleSdlEvent(KeyDown(*window, SDLK_F3));
  window->HandleSdlEvent(KeyDown(*window, SDLK_BACKQUOTE, /*repeat=*/true));
  // Order 10 puts the consumer between high (64) and low (0), although it was added last. F2
  // therefore reaches high, then the consumer, which handles it, and low hears nothing.
  window->AddInputListener(&consumer, 10);
  window->HandleSdlEvent(KeyDown(*window, SDLK_F2));
  EXPECT_EQ(log, (std::vector<std::string>{"high:key 114", "low:key 114", "high:key 192 repeat", "low:key 192 repeat",
                                           "high:key 113", "consumer:key 113"}));
}

TEST(KeyBinds, ABindingRunsOnItsKeyNotOnRepeatsAndMarksTheEventHandled) {
  int presses = 0;
  ASSERT_TRUE(ziv::ui::RegisterBind("bind_test", "F7", "Toggle test", [&] { ++presses; }));
  // An unknown key name makes the registration fail, so no binding is left to remove afterwards.
  EXPECT_FALSE(ziv::ui::RegisterBind("bind_bad", "NoSuchKey", "", [] {}));
  KeyEvent press(nullptr, nullptr, VirtualKey::kF7, false, false, false, false, false);
  ziv::ui::ProcessKeyEvent(press);
  EXPECT_TRUE(press.is_handled());
  // The fourth argument marks this press as a repeat. It must neither run the binding nor be
  // marked handled, so presses stays at 1.
  KeyEvent repeat(nullptr, nullptr, VirtualKey::kF7, true, false, false, false, false);
  ziv::ui::ProcessKeyEvent(repeat);
  EXPECT_FALSE(repeat.is_handled());
  KeyEvent other(nullptr, nullptr, VirtualKey::kF8, false, false, false, false, false);
  ziv::ui::ProcessKeyEvent(other);
  EXPECT_FALSE(other.is_handled());
  EXPECT_EQ(presses, 1);
  // Bindings are registered through free functions, not on an object that ends with the test. This
  // one captures the local presses by reference, so it must be gone before the test returns.
  ziv::ui::UnregisterBind("bind_test");
  KeyEvent after(nullptr, nullptr, VirtualKey::kF7, false, false, false, false, false);
  ziv::ui::ProcessKeyEvent(after);
  EXPECT_EQ(presses, 1);
}

TEST(VirtualKeys, BindingNamesAndSdlKeysMapToTheSameCodes) {
  EXPECT_EQ(ziv::ui::VirtualKeyFromName("Backtick"), VirtualKey::kOem3);
  EXPECT_EQ(ziv::ui::VirtualKeyFromSdlKeycode(SDLK_BACKQUOTE), VirtualKey::kOem3);
  // 0x71 is 113, the number the recorders log for F2.
  EXPECT_EQ(uint16_t(*ziv::ui::VirtualKeyFromName("F2")), 0x71);
  EXPECT_EQ(ziv::ui::VirtualKeyFromSdlKeycode(SDLK_F12), VirtualKey::kF12);
  // SDL's keycode for the Q key is lower-case 'q', which is also 0x71. Taken over unconverted it
  // would be the code of F2, so letters have to map to their upper-case codes.
  EXPECT_EQ(ziv::ui::VirtualKeyFromSdlKeycode(SDLK_q), static_cast<VirtualKey>('Q'));
}

}  // namespace
