// The debug UI layer: an ImGui context bound to one window, fed by the window's input (through ImGui's SDL2
// platform back end) and drawn by the presenter's immediate drawer after the guest's output.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ui/presenter.h"
#include "ui/window_listener.h"

struct ImFontAtlas;
struct ImGuiContext;
struct ImGuiIO;
struct ImGuiStyle;

namespace ziv::ui {

class ImGuiDialog;
class ImmediateDrawer;
class ImmediateTexture;
class Window;

// The runtime's own look of its overlays, beside ImGui's style.
struct Style {
  float font_scale = 1.0f;
  float overlay_alpha = 0.85f;
};

class ImGuiDrawer final : public UIDrawer, public WindowInputListener {
 public:
  using FontSetup = std::function<void(ImFontAtlas*)>;
  using StyleSetup = std::function<void(ImGuiStyle&, Style&)>;

  ImGuiDrawer(Window* window, int32_t order, FontSetup font_setup, StyleSetup style_setup);
  ~ImGuiDrawer() override;

  void SetPresenter(Presenter* presenter);
  void SetImmediateDrawer(ImmediateDrawer* immediate_drawer);
  Presenter* presenter() const { return presenter_; }
  ImmediateDrawer* immediate_drawer() const { return immediate_drawer_; }
  Window* window() const { return window_; }
  const Style& style() const { return style_; }

  ImGuiIO& GetIO();

  void AddDialog(ImGuiDialog* dialog);
  void RemoveDialog(ImGuiDialog* dialog);
  size_t dialog_count() const { return dialogs_.size(); }
  // Frames that drew at least one dialog.
  uint64_t frame_count() const { return frame_count_; }
  // A cell, owned by the caller and outliving the drawer's frames, that each frame drawing a dialog sets to whether
  // ImGui wants the keyboard, for threads other than the UI thread to read.
  void SetKeyboardCaptureCell(std::atomic<bool>* cell) { keyboard_capture_ = cell; }

  // UIDrawer: one ImGui frame with every dialog, when any is open.
  void Draw(UIDrawContext& context) override;

  // WindowInputListener: everything goes to ImGui's platform back end; nothing is consumed, so key bindings and
  // the game still see it (the game-input predicate decides about the game).
  void OnKeyEvent(KeyEvent& e) override { Forward(e); }
  void OnKeyUp(KeyEvent& e) override { Forward(e); }
  void OnKeyChar(TextEvent& e) override { Forward(e); }
  void OnMouseDown(MouseEvent& e) override { Forward(e); }
  void OnMouseMove(MouseEvent& e) override { Forward(e); }
  void OnMouseUp(MouseEvent& e) override { Forward(e); }
  void OnMouseWheel(MouseEvent& e) override { Forward(e); }

 private:
  void Forward(const UIEvent& e);
  void EnsureFontTexture();
  void RenderDrawData(UIDrawContext& context);

  Window* window_;
  int32_t order_;
  ImGuiContext* context_ = nullptr;
  Style style_;
  Presenter* presenter_ = nullptr;
  ImmediateDrawer* immediate_drawer_ = nullptr;
  std::unique_ptr<ImmediateTexture> font_texture_;
  std::vector<ImGuiDialog*> dialogs_;
  uint64_t frame_count_ = 0;
  std::atomic<bool>* keyboard_capture_ = nullptr;
};

// One overlay window of the debug UI; it is shown while the object exists.
class ImGuiDialog {
 public:
  explicit ImGuiDialog(ImGuiDrawer* drawer);
  virtual ~ImGuiDialog();
  ImGuiDialog(const ImGuiDialog&) = delete;
  ImGuiDialog& operator=(const ImGuiDialog&) = delete;

  ImGuiDrawer* drawer() const { return drawer_; }
  // Draws the dialog's ImGui windows inside the drawer's frame.
  virtual void OnDraw(ImGuiIO& io) = 0;

 private:
  ImGuiDrawer* drawer_;
};

}  // namespace ziv::ui
