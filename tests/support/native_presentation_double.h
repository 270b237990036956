// While it lives, the native graphics system makes the SDL provider in place of the D3D12 one and sees no DXGI
// adapter: unit tests that start the native graphics system need a provider, not a GPU device (the D3D12 path is
// exercised by the integration run).
#pragma once

#include <memory>

#include "native_renderer/front_end/native_graphics_system.h"
#include "ui/sdl_graphics_provider.h"

namespace test_support {

class PresentationDouble {
 public:
  PresentationDouble() : saved_(aerolith::native::GetPresentationFactories()) {
    auto& f = aerolith::native::GetPresentationFactories();
    f.d3d12 = [] { return std::unique_ptr<ziv::ui::GraphicsProvider>(std::make_unique<ziv::ui::SDLGraphicsProvider>()); };
    f.adapter_luids = [] { return std::vector<uint64_t>{}; };
    f.supports_dxr11 = [](ziv::ui::GraphicsProvider*) { return false; };
  }
  ~PresentationDouble() { aerolith::native::GetPresentationFactories() = saved_; }
  PresentationDouble(const PresentationDouble&) = delete;
  PresentationDouble& operator=(const PresentationDouble&) = delete;

 private:
  aerolith::native::PresentationFactories saved_;
};

}  // namespace test_support
