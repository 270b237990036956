// A throw-away ray-traced scene for checking captured geometry against what the game drew (inline ray queries of
// shader model 6.5 over DXR 1.1). Every operation answers an HRESULT (0 on success) and keeps the text of the last
// failure; resources of a frame are kept by one of three frame slots until that slot begins again. Its three
// compute shaders are DXIL, which this build cannot make (no DXIL compiler here): on a device with DXR 1.1 the
// pipelines cannot be created, so the scene never initialises and the validation probes report it unavailable.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "d3d12/prelude.h"

namespace aerolith::graphics::d3d12 {

struct TraceOutputs {
  ID3D12Resource* shadow = nullptr;
  ID3D12Resource* reflection = nullptr;
  uint32_t width = 0, height = 0;
  bool reflections_traced = false;
};

// Gaussian elimination in double precision with partial pivoting: false for an exactly zero pivot.
bool IsInvertible(const float matrix[16]);

class DxrValidationScene {
 public:
  static constexpr uint32_t kSlots = 3;
  static constexpr uint32_t kMaxRays = 4194240;

  DxrValidationScene();
  ~DxrValidationScene();

  HRESULT Initialize(ID3D12Device* device);
  HRESULT BeginFrame(uint32_t slot);

  const std::string& LastError() const { return last_error_; }
  TraceOutputs CurrentTraceOutputs() const;
  bool initialized() const { return device5_ != nullptr; }
  int32_t current_slot() const { return current_; }

 private:
  struct FrameSlot {
    std::vector<Microsoft::WRL::ComPtr<ID3D12Resource>> kept;
    std::vector<Microsoft::WRL::ComPtr<ID3D12DescriptorHeap>> kept_heaps;
    Microsoft::WRL::ComPtr<ID3D12Resource> top_level, materials;
    bool built = false, any_material = false;
    TraceOutputs outputs;
  };
  template <typename Body>
  HRESULT Run(Body&& body);

  Microsoft::WRL::ComPtr<ID3D12Device5> device5_;  // set by a successful Initialize
  std::array<FrameSlot, kSlots> slots_;
  int32_t current_ = -1;
  std::string last_error_;
};

// The owned scene, deleted by DeleteDxrValidationScene.
void DeleteDxrValidationScene(DxrValidationScene* scene);

}  // namespace aerolith::graphics::d3d12
