/*
 * Runs one ImGui context for a window and turns its output into ImmediateDrawer calls. Input
 * events reach the context through Forward; Draw then builds a frame from the registered dialogs,
 * and RenderDrawData submits the resulting lists. ImGui works on a global current context, so the
 * methods that call into it select context_ first or are called after that was done. Drawing needs
 * both a dialog and an immediate drawer. Dialogs register and unregister themselves through a
 * plain pointer, so the drawer must outlive them.
 */
#include "ui/imgui_drawer.h"

#include <SDL2/SDL.h>
#include <imgui.h>
#include <backends/imgui_impl_sdl.h>

#include <algorithm>

#include "ui/immediate_drawer.h"
#include "ui/window.h"

namespace ziv::ui {

// RenderDrawData reinterprets ImGui's vertex buffer and passes its indices on without converting
// them, so a changed ImGui vertex or index type must stop the build here.
static_assert(sizeof(ImDrawVert) == sizeof(ImmediateVertex));
static_assert(sizeof(ImDrawIdx) == sizeof(uint16_t));

ImGuiDrawer::ImGuiDrawer(Window* window, int32_t order, FontSetup font_setup, StyleSetup style_setup)
    : window_(window), order_(order) {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // overlay placement is not kept between runs
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();
  if (font_setup) font_setup(io.Fonts);
  if (io.Fonts->Fonts.empty()) io.Fonts->AddFontDefault();
  if (style_setup) style_setup(ImGui::GetStyle(), style_);
  io.FontGlobalScale = style_.font_scale;
  ImGui_ImplSDL2_InitForSDLRenderer(window_->sdl_window());
  // Gives the current context back to whoever had it, so creating a second drawer does not
  // redirect ImGui calls meant for the first.
  ImGui::SetCurrentContext(previous ? previous : context_);
  window_->AddInputListener(this, order_);
}

ImGuiDrawer::~ImGuiDrawer() {
  window_->RemoveInputListener(this);
  if (presenter_) presenter_->RemoveUIDrawer(this);
  // The listener and drawer registrations go first so that no callback reaches a half-destroyed
  // object; the platform back end is then shut down while its context still exists and is current.
  font_texture_.reset();
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(context_);
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext(context_);
  if (previous != context_) ImGui::SetCurrentContext(previous);
}

void ImGuiDrawer::SetPresenter(Presenter* presenter) {
  if (presenter_ == presenter) return;
  if (presenter_) presenter_->RemoveUIDrawer(this);
  // Textures belong to the presenter's surface.
  font_texture_.reset();
  presenter_ = presenter;
  if (presenter_) presenter_->AddUIDrawer(this, order_);
}

void ImGuiDrawer::SetImmediateDrawer(ImmediateDrawer* immediate_drawer) {
  if (immediate_drawer_ == immediate_drawer) return;
  font_texture_.reset();
  immediate_drawer_ = immediate_drawer;
}

// Leaves this drawer's context current, so later ImGui calls by the caller act on it.
ImGuiIO& ImGuiDrawer::GetIO() {
  ImGui::SetCurrentContext(context_);
  return ImGui::GetIO();
}

void ImGuiDrawer::AddDialog(ImGuiDialog* dialog) {
  if (std::find(dialogs_.begin(), dialogs_.end(), dialog) == dialogs_.end()) dialogs_.push_back(dialog);
}

void ImGuiDrawer::RemoveDialog(ImGuiDialog* dialog) { std::erase(dialogs_, dialog); }

void ImGuiDrawer::Forward(const UIEvent& e) {
  if (!e.native()) return;
  ImGui::SetCurrentContext(context_);
  ImGui_ImplSDL2_ProcessEvent(e.native());
}

void ImGuiDrawer::EnsureFontTexture() {
  // A failed CreateTexture leaves font_texture_ null, so the next drawn frame tries again.
  if (font_texture_ || !immediate_drawer_) return;
  ImGuiIO& io = ImGui::GetIO();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  font_texture_ = immediate_drawer_->CreateTexture(static_cast<uint32_t>(width), static_cast<uint32_t>(height), pixels);
  // The atlas keeps the texture as an opaque id that comes back in each draw command, where
  // RenderDrawData casts it to ImmediateTexture again.
  io.Fonts->SetTexID(static_cast<ImTextureID>(font_texture_.get()));
}

void ImGuiDrawer::Draw(UIDrawContext& context) {
  if (dialogs_.empty() || !immediate_drawer_) return;
  ImGui::SetCurrentContext(context_);
  EnsureFontTexture();
  if (!font_texture_) return;
  ImGuiIO& io = ImGui::GetIO();
  ImGui_ImplSDL2_NewFrame();
  // Replaces the size the SDL back end has just set, so that ImGui lays out in pixels of the frame
  // being drawn; hence also the scale of 1.
  io.DisplaySize = ImVec2(static_cast<float>(context.width), static_cast<float>(context.height));
  io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
  ImGui::NewFrame();
  if (keyboard_capture_) keyboard_capture_->store(io.WantCaptureKeyboard, std::memory_order_relaxed);
  // A dialog may close itself (or others) while it draws.
  auto snapshot = dialogs_;
  for (ImGuiDialog* dialog : snapshot) {
    // The pointer is looked up before it is used: if A deletes B while drawing {A, B, C}, B is
    // skipped and C is still drawn. A dialog added meanwhile waits for the next frame.
    if (std::find(dialogs_.begin(), dialogs_.end(), dialog) != dialogs_.end()) dialog->OnDraw(io);
  }
  ImGui::Render();
  RenderDrawData(context);
  ++frame_count_;
}

void ImGuiDrawer::RenderDrawData(UIDrawContext& context) {
  ImDrawData* data = ImGui::GetDrawData();
  if (!data) return;
  immediate_drawer_->Begin(context);
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    const auto* vertices = reinterpret_cast<const ImmediateVertex*>(list->VtxBuffer.Data);
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback) {
        // ImDrawCallback_ResetRenderState is a marker value and not a function, so it must not be
        // called.
        if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(list, &cmd);
        continue;
      }
      ImmediateDraw draw;
      draw.vertices = vertices + cmd.VtxOffset;
      // Indices count from VtxOffset, so what remains of the buffer is offered: 100 vertices with
      // offset 40 leave 60.
      draw.vertex_count = list->VtxBuffer.Size - static_cast<int>(cmd.VtxOffset);
      draw.indices = list->IdxBuffer.Data + cmd.IdxOffset;
      draw.index_count = static_cast<int32_t>(cmd.ElemCount);
      draw.texture = static_cast<ImmediateTexture*>(cmd.GetTexID());
      draw.clip_left = static_cast<int32_t>(std::max(cmd.ClipRect.x - data->DisplayPos.x, 0.0f));
      draw.clip_top = static_cast<int32_t>(std::max(cmd.ClipRect.y - data->DisplayPos.y, 0.0f));
      draw.clip_right = static_cast<int32_t>(std::min(cmd.ClipRect.z - data->DisplayPos.x, float(context.width)));
      draw.clip_bottom = static_cast<int32_t>(std::min(cmd.ClipRect.w - data->DisplayPos.y, float(context.height)));
      // An all-zero rectangle means no scissor to the immediate drawer, so an empty clip has to be
      // dropped here or it could draw unclipped. A clip from x = -20 to -5 becomes left 0, right
      // -5 and is skipped.
      if (draw.clip_right <= draw.clip_left || draw.clip_bottom <= draw.clip_top) continue;
      immediate_drawer_->Draw(draw);
    }
  }
  immediate_drawer_->End();
}

ImGuiDialog::ImGuiDialog(ImGuiDrawer* drawer) : drawer_(drawer) {
  if (drawer_) drawer_->AddDialog(this);
}

ImGuiDialog::~ImGuiDialog() {
  if (drawer_) drawer_->RemoveDialog(this);
}

}  // namespace ziv::ui
