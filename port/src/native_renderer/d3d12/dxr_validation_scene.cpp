/*
 * Checks a device for inline ray tracing, keeps the scene's frame slots and tests matrices for
 * invertibility. Initialize and BeginFrame run their bodies inside Run, where a failing step
 * throws a Failure that Run turns into the returned HRESULT and the stored text. Initialize ends
 * in a failure even on a capable device, so BeginFrame answers E_UNEXPECTED and
 * CurrentTraceOutputs stays empty.
 */
#include "native_renderer/d3d12/dxr_validation_scene.h"

#include <cmath>
#include <new>

#include "native_renderer/d3d12/pipeline_cache.h"

namespace aerolith::graphics::d3d12 {

using Microsoft::WRL::ComPtr;

namespace {

struct Failure {
  HRESULT code;
  const char* message;
};

[[noreturn]] void Fail(HRESULT code, const char* message) { throw Failure{code, message}; }


}  // namespace

bool IsInvertible(const float m[16]) {
  double a[4][4];
  for (int r = 0; r < 4; ++r) {
    // Row or column order of the input does not matter here: a matrix and its transpose are
    // invertible together.
    for (int c = 0; c < 4; ++c) a[r][c] = m[r * 4 + c];
  }
  for (int col = 0; col < 4; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 4; ++r) {
      // Taking the largest remaining entry keeps every factor f below at magnitude 1 or less, and
      // a zero on the diagonal alone does not fail the test: rows (0, 1) and (1, 0) are simply
      // swapped.
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    }
    if (a[pivot][col] == 0.0) return false;
    if (pivot != col) std::swap(a[pivot], a[col]);
    for (int r = col + 1; r < 4; ++r) {
      const double f = a[r][col] / a[col][col];
      for (int c = col; c < 4; ++c) a[r][c] -= f * a[col][c];
    }
  }
  return a[3][3] != 0.0;
}

DxrValidationScene::DxrValidationScene() = default;
DxrValidationScene::~DxrValidationScene() = default;

void DeleteDxrValidationScene(DxrValidationScene* scene) { delete scene; }

// The thrown text is a string literal, so the pointer is still good when it is copied here.
// Success clears the text, so LastError speaks only of the latest operation. Exceptions of other
// types pass through.
template <typename Body>
HRESULT DxrValidationScene::Run(Body&& body) {
  try {
    body();
  } catch (const Failure& failure) {
    last_error_ = failure.message;
    return failure.code;
  } catch (const std::bad_alloc&) {
    last_error_ = "DXR allocation failed";
    return E_OUTOFMEMORY;
  }
  last_error_.clear();
  return S_OK;
}

HRESULT DxrValidationScene::Initialize(ID3D12Device* device) {
  return Run([&] {
    if (!device) Fail(E_INVALIDARG, "Initialize: null device");
    if (initialized()) Fail(E_UNEXPECTED, "Initialize may only succeed once");
    ComPtr<ID3D12Device5> device5;
    HRESULT hr = device->QueryInterface(IID_PPV_ARGS(&device5));
    if (FAILED(hr)) Fail(hr, "ID3D12Device5 unavailable");
    D3D12_FEATURE_DATA_D3D12_OPTIONS5 options5 = {};
    hr = device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS5, &options5, sizeof(options5));
    if (FAILED(hr)) Fail(hr, "DXR tier query failed");
    if (options5.RaytracingTier < D3D12_RAYTRACING_TIER_1_1) Fail(DXGI_ERROR_UNSUPPORTED, "DXR tier 1.1 required");
    // The field is both input and output: it names the highest model asked about, and the runtime
    // lowers it to what the device supports.
    D3D12_FEATURE_DATA_SHADER_MODEL model = {D3D_SHADER_MODEL_6_5};
    hr = device->CheckFeatureSupport(D3D12_FEATURE_SHADER_MODEL, &model, sizeof(model));
    if (FAILED(hr)) Fail(hr, "Shader Model 6.5 query failed");
    if (model.HighestShaderModel < D3D_SHADER_MODEL_6_5) Fail(DXGI_ERROR_UNSUPPORTED, "Shader Model 6.5 required");
    CD3DX12_ROOT_PARAMETER parameters[6];
    // Root space used: 36 constants, four root descriptors at 2 DWORDs each and one table at 1, so
    // 45 of the 64 DWORDs allowed.
    parameters[0].InitAsConstants(36, 0);
    parameters[1].InitAsShaderResourceView(0);
    parameters[2].InitAsShaderResourceView(1);
    parameters[3].InitAsShaderResourceView(2);
    parameters[4].InitAsUnorderedAccessView(2);
    CD3DX12_DESCRIPTOR_RANGE ranges[2];
    // The table's four descriptors are t3, t4, u0 and u1 in that order. They must not overlap the
    // root views, which hold t0 to t2 and u2.
    ranges[0].Init(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 2, 3, 0, 0);
    ranges[1].Init(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 2, 0, 0, 2);
    parameters[5].InitAsDescriptorTable(2, ranges);
    const CD3DX12_ROOT_SIGNATURE_DESC desc(6, parameters);
    ComPtr<ID3DBlob> blob, error;
    hr = D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &error);
    if (FAILED(hr)) Fail(hr, "DXR root signature serialization failed");
    ComPtr<ID3D12RootSignature> root_signature;
    hr = device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                     IID_PPV_ARGS(&root_signature));
    if (FAILED(hr)) Fail(hr, "DXR root signature creation failed");
    // The three passes' compute shaders (DXIL, shader model 6.5) are not part of this build: the first pipeline
    // creation (TraceRays) is counted and fails, so the scene is never stored as initialised.
    aerolith::native::NotePsoRuntimeCreate();
    Fail(E_FAIL, "DXR TraceRays cs_6_5 pipeline creation failed");
  });
}

HRESULT DxrValidationScene::BeginFrame(uint32_t slot) {
  return Run([&] {
    if (!initialized()) Fail(E_UNEXPECTED, "Initialize must succeed first");
    if (slot >= kSlots) Fail(E_INVALIDARG, "Frame slot outside [0,3)");
    // Drops the references the slot held. Nothing here waits for the GPU, so a slot may begin
    // again only after the GPU has finished its previous frame.
    slots_[slot] = FrameSlot{};
    current_ = int32_t(slot);
  });
}

TraceOutputs DxrValidationScene::CurrentTraceOutputs() const {
  // Before the first successful BeginFrame the slot is -1 and the answer is empty. The returned
  // pointers hold no reference.
  return current_ < 0 ? TraceOutputs{} : slots_[size_t(current_)].outputs;
}

}  // namespace aerolith::graphics::d3d12
