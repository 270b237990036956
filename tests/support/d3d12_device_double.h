// A test double of ID3D12Device: every call goes to a real device, except that the device can be made to report
// its removal, which a real device cannot do on demand. Objects made through it are the real device's.
#pragma once

#include <atomic>
#include <cstring>

#include "d3d12/prelude.h"

namespace ziv::test {

class RemovableDevice final : public ID3D12Device {
 public:
  explicit RemovableDevice(ID3D12Device *real) : real_(real) { real_->AddRef(); }

  // From now on GetDeviceRemovedReason answers `reason` (S_OK: the real device's answer again).
  void Remove(HRESULT reason = DXGI_ERROR_DEVICE_REMOVED) { removed_reason_ = reason; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override {
    if (!object) return E_POINTER;
    if (std::memcmp(&riid, &__uuidof(ID3D12Device), sizeof(IID)) == 0 ||
        std::memcmp(&riid, &__uuidof(ID3D12Object), sizeof(IID)) == 0 ||
        std::memcmp(&riid, &__uuidof(IUnknown), sizeof(IID)) == 0) {
      AddRef();
      *object = static_cast<ID3D12Device *>(this);
      return S_OK;
    }
    return real_->QueryInterface(riid, object);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetPrivateData(const GUID &guid, UINT *pDataSize, void *pData) override {
    return real_->GetPrivateData(guid, pDataSize, pData);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(const GUID &guid, UINT DataSize, const void *pData) override {
    return real_->SetPrivateData(guid, DataSize, pData);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(const GUID &guid, const IUnknown *pData) override {
    return real_->SetPrivateDataInterface(guid, pData);
  }
  HRESULT STDMETHODCALLTYPE SetName(LPCWSTR Name) override { return real_->SetName(Name); }
  UINT STDMETHODCALLTYPE GetNodeCount() override { return real_->GetNodeCount(); }
  HRESULT STDMETHODCALLTYPE CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC *pDesc, const IID &riid,
                                               void **ppCommandQueue) override {
    return real_->CreateCommandQueue(pDesc, riid, ppCommandQueue);
  }
  HRESULT STDMETHODCALLTYPE CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, const IID &riid,
                                                   void **ppCommandAllocator) override {
    return real_->CreateCommandAllocator(type, riid, ppCommandAllocator);
  }
  HRESULT STDMETHODCALLTYPE CreateGraphicsPipelineState(const D3D12_GRAPHICS_PIPELINE_STATE_DESC *pDesc,
                                                        const IID &riid, void **ppPipelineState) override {
    return real_->CreateGraphicsPipelineState(pDesc, riid, ppPipelineState);
  }
  HRESULT STDMETHODCALLTYPE CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC *pDesc, const IID &riid,
                                                       void **ppPipelineState) override {
    return real_->CreateComputePipelineState(pDesc, riid, ppPipelineState);
  }
  HRESULT STDMETHODCALLTYPE CreateCommandList(UINT nodeMask, D3D12_COMMAND_LIST_TYPE type,
                                              ID3D12CommandAllocator *pCommandAllocator,
                                              ID3D12PipelineState *pInitialState, const IID &riid,
                                              void **ppCommandList) override {
    return real_->CreateCommandList(nodeMask, type, pCommandAllocator, pInitialState, riid, ppCommandList);
  }
  HRESULT STDMETHODCALLTYPE CheckFeatureSupport(D3D12_FEATURE Feature, void *pFeatureSupportData,
                                                UINT FeatureSupportDataSize) override {
    return real_->CheckFeatureSupport(Feature, pFeatureSupportData, FeatureSupportDataSize);
  }
  HRESULT STDMETHODCALLTYPE CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC *pDescriptorHeapDesc, const IID &riid,
                                                 void **ppvHeap) override {
    return real_->CreateDescriptorHeap(pDescriptorHeapDesc, riid, ppvHeap);
  }
  UINT STDMETHODCALLTYPE GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE DescriptorHeapType) override {
    return real_->GetDescriptorHandleIncrementSize(DescriptorHeapType);
  }
  HRESULT STDMETHODCALLTYPE CreateRootSignature(UINT nodeMask, const void *pBlobWithRootSignature,
                                                SIZE_T blobLengthInBytes, const IID &riid,
                                                void **ppvRootSignature) override {
    return real_->CreateRootSignature(nodeMask, pBlobWithRootSignature, blobLengthInBytes, riid, ppvRootSignature);
  }
  void STDMETHODCALLTYPE CreateConstantBufferView(const D3D12_CONSTANT_BUFFER_VIEW_DESC *pDesc,
                                                  D3D12_CPU_DESCRIPTOR_HANDLE DestDescriptor) override {
    real_->CreateConstantBufferView(pDesc, DestDescriptor);
  }
  void STDMETHODCALLTYPE CreateShaderResourceView(ID3D12Resource *pResource,
                                                  const D3D12_SHADER_RESOURCE_VIEW_DESC *pDesc,
                                                  D3D12_CPU_DESCRIPTOR_HANDLE DestDescriptor) override {
    real_->CreateShaderResourceView(pResource, pDesc, DestDescriptor);
  }
  void STDMETHODCALLTYPE CreateUnorderedAccessView(ID3D12Resource *pResource, ID3D12Resource *pCounterResource,
                                                   const D3D12_UNORDERED_ACCESS_VIEW_DESC *pDesc,
                                                   D3D12_CPU_DESCRIPTOR_HANDLE DestDescriptor) override {
    real_->CreateUnorderedAccessView(pResource, pCounterResource, pDesc, DestDescriptor);
  }
  void STDMETHODCALLTYPE CreateRenderTargetView(ID3D12Resource *pResource, const D3D12_RENDER_TARGET_VIEW_DESC *pDesc,
                                                D3D12_CPU_DESCRIPTOR_HANDLE DestDescriptor) override {
    real_->CreateRenderTargetView(pResource, pDesc, DestDescriptor);
  }
  void STDMETHODCALLTYPE CreateDepthStencilView(ID3D12Resource *pResource, const D3D12_DEPTH_STENCIL_VIEW_DESC *pDesc,
                                                D3D12_CPU_DESCRIPTOR_HANDLE DestDescriptor) override {
    real_->CreateDepthStencilView(pResource, pDesc, DestDescriptor);
  }
  void STDMETHODCALLTYPE CreateSampler(const D3D12_SAMPLER_DESC *pDesc,
                                       D3D12_CPU_DESCRIPTOR_HANDLE DestDescriptor) override {
    real_->CreateSampler(pDesc, DestDescriptor);
  }
  void STDMETHODCALLTYPE CopyDescriptors(UINT NumDestDescriptorRanges,
                                         const D3D12_CPU_DESCRIPTOR_HANDLE *pDestDescriptorRangeStarts,
                                         const UINT *pDestDescriptorRangeSizes, UINT NumSrcDescriptorRanges,
                                         const D3D12_CPU_DESCRIPTOR_HANDLE *pSrcDescriptorRangeStarts,
                                         const UINT *pSrcDescriptorRangeSizes,
                                         D3D12_DESCRIPTOR_HEAP_TYPE DescriptorHeapsType) override {
    real_->CopyDescriptors(NumDestDescriptorRanges, pDestDescriptorRangeStarts, pDestDescriptorRangeSizes,
                           NumSrcDescriptorRanges, pSrcDescriptorRangeStarts, pSrcDescriptorRangeSizes,
                           DescriptorHeapsType);
  }
  void STDMETHODCALLTYPE CopyDescriptorsSimple(UINT NumDescriptors,
                                               D3D12_CPU_DESCRIPTOR_HANDLE DestDescriptorRangeStart,
                                               D3D12_CPU_DESCRIPTOR_HANDLE SrcDescriptorRangeStart,
                                               D3D12_DESCRIPTOR_HEAP_TYPE DescriptorHeapsType) override {
    real_->CopyDescriptorsSimple(NumDescriptors, DestDescriptorRangeStart, SrcDescriptorRangeStart,
                                 DescriptorHeapsType);
  }
  D3D12_RESOURCE_ALLOCATION_INFO *STDMETHODCALLTYPE
  GetResourceAllocationInfo(D3D12_RESOURCE_ALLOCATION_INFO *RetVal, UINT visibleMask, UINT numResourceDescs,
                            const D3D12_RESOURCE_DESC *pResourceDescs) override {
    return real_->GetResourceAllocationInfo(RetVal, visibleMask, numResourceDescs, pResourceDescs);
  }
  D3D12_HEAP_PROPERTIES *STDMETHODCALLTYPE GetCustomHeapProperties(D3D12_HEAP_PROPERTIES *RetVal, UINT nodeMask,
                                                                   D3D12_HEAP_TYPE heapType) override {
    return real_->GetCustomHeapProperties(RetVal, nodeMask, heapType);
  }
  HRESULT STDMETHODCALLTYPE CreateCommittedResource(const D3D12_HEAP_PROPERTIES *pHeapProperties,
                                                    D3D12_HEAP_FLAGS HeapFlags, const D3D12_RESOURCE_DESC *pDesc,
                                                    D3D12_RESOURCE_STATES InitialResourceState,
                                                    const D3D12_CLEAR_VALUE *pOptimizedClearValue,
                                                    const IID &riidResource, void **ppvResource) override {
    return real_->CreateCommittedResource(pHeapProperties, HeapFlags, pDesc, InitialResourceState, pOptimizedClearValue,
                                          riidResource, ppvResource);
  }
  HRESULT STDMETHODCALLTYPE CreateHeap(const D3D12_HEAP_DESC *pDesc, const IID &riid, void **ppvHeap) override {
    return real_->CreateHeap(pDesc, riid, ppvHeap);
  }
  HRESULT STDMETHODCALLTYPE CreatePlacedResource(ID3D12Heap *pHeap, UINT64 HeapOffset, const D3D12_RESOURCE_DESC *pDesc,
                                                 D3D12_RESOURCE_STATES InitialState,
                                                 const D3D12_CLEAR_VALUE *pOptimizedClearValue, const IID &riid,
                                                 void **ppvResource) override {
    return real_->CreatePlacedResource(pHeap, HeapOffset, pDesc, InitialState, pOptimizedClearValue, riid, ppvResource);
  }
  HRESULT STDMETHODCALLTYPE CreateReservedResource(const D3D12_RESOURCE_DESC *pDesc, D3D12_RESOURCE_STATES InitialState,
                                                   const D3D12_CLEAR_VALUE *pOptimizedClearValue, const IID &riid,
                                                   void **ppvResource) override {
    return real_->CreateReservedResource(pDesc, InitialState, pOptimizedClearValue, riid, ppvResource);
  }
  HRESULT STDMETHODCALLTYPE CreateSharedHandle(ID3D12DeviceChild *pObject, const SECURITY_ATTRIBUTES *pAttributes,
                                               DWORD Access, LPCWSTR Name, HANDLE *pHandle) override {
    return real_->CreateSharedHandle(pObject, pAttributes, Access, Name, pHandle);
  }
  HRESULT STDMETHODCALLTYPE OpenSharedHandle(HANDLE NTHandle, const IID &riid, void **ppvObj) override {
    return real_->OpenSharedHandle(NTHandle, riid, ppvObj);
  }
  HRESULT STDMETHODCALLTYPE OpenSharedHandleByName(LPCWSTR Name, DWORD Access, HANDLE *pNTHandle) override {
    return real_->OpenSharedHandleByName(Name, Access, pNTHandle);
  }
  HRESULT STDMETHODCALLTYPE MakeResident(UINT NumObjects, ID3D12Pageable *const *ppObjects) override {
    return real_->MakeResident(NumObjects, ppObjects);
  }
  HRESULT STDMETHODCALLTYPE Evict(UINT NumObjects, ID3D12Pageable *const *ppObjects) override {
    return real_->Evict(NumObjects, ppObjects);
  }
  HRESULT STDMETHODCALLTYPE CreateFence(UINT64 InitialValue, D3D12_FENCE_FLAGS Flags, const IID &riid,
                                        void **ppFence) override {
    return real_->CreateFence(InitialValue, Flags, riid, ppFence);
  }
  HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() override {
    const HRESULT reason = removed_reason_.load();
    return reason != S_OK ? reason : real_->GetDeviceRemovedReason();
  }
  void STDMETHODCALLTYPE GetCopyableFootprints(const D3D12_RESOURCE_DESC *pResourceDesc, UINT FirstSubresource,
                                               UINT NumSubresources, UINT64 BaseOffset,
                                               D3D12_PLACED_SUBRESOURCE_FOOTPRINT *pLayouts, UINT *pNumRows,
                                               UINT64 *pRowSizeInBytes, UINT64 *pTotalBytes) override {
    real_->GetCopyableFootprints(pResourceDesc, FirstSubresource, NumSubresources, BaseOffset, pLayouts, pNumRows,
                                 pRowSizeInBytes, pTotalBytes);
  }
  HRESULT STDMETHODCALLTYPE CreateQueryHeap(const D3D12_QUERY_HEAP_DESC *pDesc, const IID &riid,
                                            void **ppvHeap) override {
    return real_->CreateQueryHeap(pDesc, riid, ppvHeap);
  }
  HRESULT STDMETHODCALLTYPE SetStablePowerState(BOOL Enable) override { return real_->SetStablePowerState(Enable); }
  HRESULT STDMETHODCALLTYPE CreateCommandSignature(const D3D12_COMMAND_SIGNATURE_DESC *pDesc,
                                                   ID3D12RootSignature *pRootSignature, const IID &riid,
                                                   void **ppvCommandSignature) override {
    return real_->CreateCommandSignature(pDesc, pRootSignature, riid, ppvCommandSignature);
  }
  void STDMETHODCALLTYPE GetResourceTiling(ID3D12Resource *pTiledResource, UINT *pNumTilesForEntireResource,
                                           D3D12_PACKED_MIP_INFO *pPackedMipDesc,
                                           D3D12_TILE_SHAPE *pStandardTileShapeForNonPackedMips,
                                           UINT *pNumSubresourceTilings, UINT FirstSubresourceTilingToGet,
                                           D3D12_SUBRESOURCE_TILING *pSubresourceTilingsForNonPackedMips) override {
    real_->GetResourceTiling(pTiledResource, pNumTilesForEntireResource, pPackedMipDesc,
                             pStandardTileShapeForNonPackedMips, pNumSubresourceTilings, FirstSubresourceTilingToGet,
                             pSubresourceTilingsForNonPackedMips);
  }
  LUID *STDMETHODCALLTYPE GetAdapterLuid(LUID *RetVal) override { return real_->GetAdapterLuid(RetVal); }

 private:
  ~RemovableDevice() { real_->Release(); }

  ID3D12Device *real_;
  std::atomic<ULONG> references_{1};
  std::atomic<HRESULT> removed_reason_{S_OK};
};

}  // namespace ziv::test
