// The runtime's graphics provider when the native renderer presents through Vulkan: one host owns the device, the
// game frame worker and the presentation objects; its presenter takes the native renderer's render packets (the
// packet sink), shows the finished frames in the window, and its drawer keeps the UI's textures.
#pragma once

#include <memory>

#include "native_renderer/front_end/native_provider_config.h"
#include "ui/presenter.h"

namespace aerolith::graphics::vulkan {

class Host;

class Provider final : public ziv::ui::GraphicsProvider {
 public:
  explicit Provider(const NativeProviderConfig& config);
  ~Provider() override;
  std::unique_ptr<ziv::ui::Presenter> CreatePresenter(ziv::ui::HostGpuLossCallback host_gpu_loss_callback) override;
  std::unique_ptr<ziv::ui::ImmediateDrawer> CreateImmediateDrawer() override;

 private:
  std::shared_ptr<Host> host_;
};

// Null (with the missing path logged) when a shader tool the backend needs is missing.
std::unique_ptr<Provider> CreateNativeVulkanProvider(const NativeProviderConfig& config);

}  // namespace aerolith::graphics::vulkan
