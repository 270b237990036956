// Test doubles of ID3D12Device and, made through it, of ID3D12Fence, ID3D12CommandQueue and (recording) of
// ID3D12GraphicsCommandList: every call goes to the real objects, except that the device can be made to report its
// removal and a fence can be held back (a GPU that does not finish), which real ones cannot do on demand, and that a
// recording list notes its calls. Other objects made through the device are the real ones.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "d3d12/prelude.h"

namespace ziv::test {

// Asked of a double to reach the real object behind it (vkd3d's queue accepts only its own fences).
inline constexpr IID kIidRealObject = {0x2b0a5d8e, 0x41c7, 0x4f06, {0x8f, 0x3e, 0x77, 0x19, 0x5c, 0x0d, 0xa2, 0x64}};

// Compares the 16 bytes of the two identifiers; a GUID has no padding, so equal values always have
// equal bytes.
inline bool SameIid(REFIID a, REFIID b) { return std::memcmp(&a, &b, sizeof(IID)) == 0; }

// IUnknown, ID3D12Object and ID3D12DeviceChild of a double of `Interface`, forwarding to the real object.
template <typename Interface>
class ChildDouble : public Interface {
 public:
  // Takes a reference of its own, so whoever passes `real` in may release theirs afterwards, as
  // the device's create methods do when their ComPtr goes out of scope.
  explicit ChildDouble(Interface *real) : real_(real) { real_->AddRef(); }
  // Adds no reference, so the pointer may be used only while the double is alive.
  Interface *real() const { return real_; }

  // Answers for the interfaces the double implements and refuses all others with a null pointer.
  // Passing an unknown interface on to the real object would hand the caller a pointer past the
  // double, and calls made through it would be neither held back nor recorded.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override {
    if (!object) return E_POINTER;
    // Tested first and answered by the real object, which adds the reference; the caller has to
    // release the real object and not the double.
    if (SameIid(riid, kIidRealObject)) return real_->QueryInterface(__uuidof(Interface), object);
    if (SameIid(riid, __uuidof(Interface)) || SameIid(riid, __uuidof(ID3D12Pageable)) ||
        SameIid(riid, __uuidof(ID3D12DeviceChild)) || SameIid(riid, __uuidof(ID3D12Object)) ||
        SameIid(riid, __uuidof(IUnknown))) {
      // A COM caller owns the pointer it receives, so the reference is added before the pointer is
      // handed out.
      this->AddRef();
      *object = static_cast<Interface *>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Counts references to the double only. However often it is referenced, the real object sees
  // just the one taken in the constructor.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    // The count is kept in a local because no member may be read once the object has deleted
    // itself.
    if (left == 0) delete this;
    return left;
  }
  // Private data lives on the real object, so data set through the double can be read through the
  // real object and the other way round.
  HRESULT STDMETHODCALLTYPE GetPrivateData(const GUID &guid, UINT *size, void *data) override {
    return real_->GetPrivateData(guid, size, data);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(const GUID &guid, UINT size, const void *data) override {
    return real_->SetPrivateData(guid, size, data);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(const GUID &guid, const IUnknown *data) override {
    return real_->SetPrivateDataInterface(guid, data);
  }
  HRESULT STDMETHODCALLTYPE SetName(LPCWSTR name) override { return real_->SetName(name); }
  // Answers with the device the real object belongs to and not with a DeviceDouble, so what is
  // made through that device is not a double.
  HRESULT STDMETHODCALLTYPE GetDevice(const IID &riid, void **device) override {
    return real_->GetDevice(riid, device);
  }

 protected:
  // Protected, so code that holds a ChildDouble gives it up through Release. Virtual, so that the
  // deletion there also runs a derived destructor; RecordingCommandList relies on this to leave
  // the set of live lists.
  virtual ~ChildDouble() { real_->Release(); }
  // One reference is held from construction to destruction, so derived classes can use it without
  // a null check.
  Interface *real_;

 private:
  // Starts at 1 for the code that made the double. That code asks QueryInterface for the caller's
  // reference and then releases its own.
  std::atomic<ULONG> references_{1};
};

// The recording command lists alive (their queue passes the real lists on; any other list is a real one).
inline std::mutex &RecordingListsMutex() {
  // A static inside an inline function is one object for the whole program, so all source files
  // that include this header lock the same mutex. Hold it for every access to RecordingLists.
  static std::mutex mutex;
  return mutex;
}
inline std::set<const void *> &RecordingLists() {
  // Holds addresses as untyped pointers, so an entry is found only if it was put in and looked up
  // as the same pointer type; ID3D12CommandList is used throughout.
  static std::set<const void *> lists;
  return lists;
}

// The real object behind a double, or the object itself; not referenced.
template <typename Interface>
Interface *RealObject(Interface *object) {
  // A null object comes back as null. A real object does not know the private identifier, fails
  // the query and is returned as it is, so callers need not know which kind they hold.
  void *real = nullptr;
  if (object && SUCCEEDED(object->QueryInterface(kIidRealObject, &real)) && real) {
    // Gives back the reference the query added. The pointer stays valid all the same, because the
    // double keeps its own reference to the real object; it must not be used after the double is
    // gone.
    static_cast<Interface *>(real)->Release();
    return static_cast<Interface *>(real);
  }
  return object;
}

// A fence that, once held, reports no progress beyond the value it had and keeps back the events asked for
// later values until it is let go.
class HoldableFence final : public ChildDouble<ID3D12Fence> {
 public:
  using ChildDouble::ChildDouble;

  // Freezes what callers see and not the real fence, which goes on counting. Holding again while
  // already held moves the limit up to the value the real fence has by then.
  void Hold() {
    std::lock_guard lock(mutex_);
    held_at_ = real_->GetCompletedValue();
    held_ = true;
  }
  // Ends the hold and asks the real fence for each event kept back, in the order of the original
  // requests. An event whose value was reached in the meantime is set at once by the real fence.
  void LetGo() {
    std::vector<std::pair<UINT64, HANDLE>> pending;
    {
      std::lock_guard lock(mutex_);
      held_ = false;
      // Emptying the list under the lock hands each event over once: a second LetGo finds nothing
      // left to pass on.
      pending.swap(pending_);
    }
    // Runs after the lock is released, so the fence's other methods are not blocked while the
    // events are handed over.
    for (auto &[value, event] : pending) real_->SetEventOnCompletion(value, event);
  }

  UINT64 STDMETHODCALLTYPE GetCompletedValue() override {
    std::lock_guard lock(mutex_);
    const UINT64 value = real_->GetCompletedValue();
    // Held at 5 with the real fence at 8, this answers 5; after LetGo it answers 8. A real value
    // at or below the limit is reported as it is.
    return held_ && value > held_at_ ? held_at_ : value;
  }
  HRESULT STDMETHODCALLTYPE SetEventOnCompletion(UINT64 value, HANDLE event) override {
    {
      std::lock_guard lock(mutex_);
      // Held at 5, a request for 5 goes to the real fence, which has reached it, while a request
      // for 6 is kept back even if the real fence is already at 6.
      if (held_ && value > held_at_) {
        pending_.push_back({value, event});
        // The caller sees the same success as from a real fence; that the event is not set is all
        // it can notice.
        return S_OK;
      }
    }
    // Called outside the lock, which covers only the decision and the list.
    return real_->SetEventOnCompletion(value, event);
  }
  // A signal from the CPU reaches the real fence even during a hold; its effect on the reported
  // value shows only after LetGo.
  HRESULT STDMETHODCALLTYPE Signal(UINT64 value) override { return real_->Signal(value); }

  // The values of the events kept back, in the order they were asked for.
  std::vector<UINT64> pending_values() {
    // Returns a copy made under the lock, so a test can look at it while other threads go on
    // asking for events.
    std::lock_guard lock(mutex_);
    std::vector<UINT64> values;
    for (auto &entry : pending_) values.push_back(entry.first);
    return values;
  }

 private:
  std::mutex mutex_;
  bool held_ = false;
  // Meaningful only while held_ is true; LetGo leaves the old value standing.
  UINT64 held_at_ = 0;
  // Requests made during a hold for values above held_at_. The event handles still belong to those
  // who asked, and must stay open until LetGo has passed them on.
  std::vector<std::pair<UINT64, HANDLE>> pending_;
};

// A queue that passes the real fences behind fence doubles to the real queue.
class FenceUnwrappingQueue final : public ChildDouble<ID3D12CommandQueue> {
 public:
  using ChildDouble::ChildDouble;

  void STDMETHODCALLTYPE UpdateTileMappings(ID3D12Resource *resource, UINT region_count,
                                            const D3D12_TILED_RESOURCE_COORDINATE *starts,
                                            const D3D12_TILE_REGION_SIZE *sizes, ID3D12Heap *heap, UINT range_count,
                                            const D3D12_TILE_RANGE_FLAGS *flags, const UINT *heap_starts,
                                            const UINT *tile_counts, D3D12_TILE_MAPPING_FLAGS mapping_flags) override {
    // Resources and heaps made through the device double are real ones, so they go on unchanged;
    // fences and recorded lists are the arguments of a queue that need unwrapping.
    real_->UpdateTileMappings(resource, region_count, starts, sizes, heap, range_count, flags, heap_starts, tile_counts,
                              mapping_flags);
  }
  void STDMETHODCALLTYPE CopyTileMappings(ID3D12Resource *destination, const D3D12_TILED_RESOURCE_COORDINATE *at,
                                          ID3D12Resource *source, const D3D12_TILED_RESOURCE_COORDINATE *from,
                                          const D3D12_TILE_REGION_SIZE *size, D3D12_TILE_MAPPING_FLAGS flags) override {
    real_->CopyTileMappings(destination, at, source, from, size, flags);
  }
  void STDMETHODCALLTYPE ExecuteCommandLists(UINT count, ID3D12CommandList *const *lists) override {
    // Lists made by a recording device are doubles too (vkd3d's queue accepts only its own lists).
    std::vector<ID3D12CommandList *> real(lists, lists + count);
    {
      // Lists may be made or destroyed on other threads, and both change the set, so it stays
      // locked for the whole lookup.
      std::lock_guard lock(RecordingListsMutex());
      for (ID3D12CommandList *&list : real) {
        // Only addresses known to be recording lists are exchanged; a list that is not in the set
        // is passed on without any call on it.
        if (RecordingLists().count(list)) list = RealObject(list);
      }
    }
    // Submitted in the caller's order and after the lock is released, so a long submission does
    // not block the making of lists elsewhere.
    real_->ExecuteCommandLists(count, real.data());
  }
  // Markers and events set on the queue are forwarded but not noted; only those set on a recording
  // list show up in its calls.
  void STDMETHODCALLTYPE SetMarker(UINT metadata, const void *data, UINT size) override {
    real_->SetMarker(metadata, data, size);
  }
  void STDMETHODCALLTYPE BeginEvent(UINT metadata, const void *data, UINT size) override {
    real_->BeginEvent(metadata, data, size);
  }
  void STDMETHODCALLTYPE EndEvent() override { real_->EndEvent(); }
  HRESULT STDMETHODCALLTYPE Signal(ID3D12Fence *fence, UINT64 value) override {
    // The real fence is signalled even if its double is held. The GPU's work really finishes, and
    // only those who ask the double see it as unfinished.
    return real_->Signal(RealObject(fence), value);
  }
  HRESULT STDMETHODCALLTYPE Wait(ID3D12Fence *fence, UINT64 value) override {
    // Waits on the real fence too, so a hold does not stall another queue: it affects what the CPU
    // is told and not the order of work on the GPU.
    return real_->Wait(RealObject(fence), value);
  }
  HRESULT STDMETHODCALLTYPE GetTimestampFrequency(UINT64 *frequency) override {
    return real_->GetTimestampFrequency(frequency);
  }
  HRESULT STDMETHODCALLTYPE GetClockCalibration(UINT64 *gpu, UINT64 *cpu) override {
    return real_->GetClockCalibration(gpu, cpu);
  }
  // The description comes back through the caller's pointer, which is also the return value; the
  // headers declare methods that return a structure in this form.
  D3D12_COMMAND_QUEUE_DESC *STDMETHODCALLTYPE GetDesc(D3D12_COMMAND_QUEUE_DESC *desc) override {
    return real_->GetDesc(desc);
  }
};

// A graphics command list that forwards every call to the real list and notes each call's name, so that a test can
// compare the calls a replay records with the expected sequence.
class RecordingCommandList final : public ChildDouble<ID3D12GraphicsCommandList> {
 public:
  // Does not take over `calls`, which has to outlive the list. Several lists may be given the same
  // vector, and their names then stand in it in the order of the calls, with nothing to tell the
  // lists apart.
  RecordingCommandList(ID3D12GraphicsCommandList *real, std::vector<std::string> *calls)
      : ChildDouble(real), calls_(calls) {
    std::lock_guard lock(RecordingListsMutex());
    // Cast to the type in which the queue receives its lists, so that the address stored here is
    // the one looked up in ExecuteCommandLists.
    RecordingLists().insert(static_cast<ID3D12CommandList *>(this));
  }
  // Leaves the set before the base class releases the real list. If the address stayed behind, a
  // later object at the same place would be taken for a double.
  ~RecordingCommandList() override {
    std::lock_guard lock(RecordingListsMutex());
    RecordingLists().erase(static_cast<ID3D12CommandList *>(this));
  }

  // Not noted, because it records nothing; asking for the type leaves the sequence unchanged.
  D3D12_COMMAND_LIST_TYPE STDMETHODCALLTYPE GetType() override { return real_->GetType(); }
  HRESULT STDMETHODCALLTYPE Close() override {
    // Noted before the call is passed on, here and in the methods below, so a call that the real
    // list refuses is in the sequence as well.
    Note("Close");
    return real_->Close();
  }
  HRESULT STDMETHODCALLTYPE Reset(ID3D12CommandAllocator *pAllocator, ID3D12PipelineState *pInitialState) override {
    // The double stays the same object across resets and goes on adding to the same vector, so the
    // names of one recording follow those of the last unless the test clears the vector.
    Note("Reset");
    return real_->Reset(pAllocator, pInitialState);
  }
  void STDMETHODCALLTYPE ClearState(ID3D12PipelineState *pPipelineState) override {
    Note("ClearState");
    real_->ClearState(pPipelineState);
  }
  void STDMETHODCALLTYPE DrawInstanced(UINT VertexCountPerInstance, UINT InstanceCount, UINT StartVertexLocation, UINT StartInstanceLocation) override {
    // Only the name is kept, without arguments: two draws with different vertex counts give the
    // same entry, so a test of the values needs another way to see them.
    Note("DrawInstanced");
    real_->DrawInstanced(VertexCountPerInstance, InstanceCount, StartVertexLocation, StartInstanceLocation);
  }
  void STDMETHODCALLTYPE DrawIndexedInstanced(UINT IndexCountPerInstance, UINT InstanceCount, UINT StartIndexLocation, INT BaseVertexLocation, UINT StartInstanceLocation) override {
    Note("DrawIndexedInstanced");
    real_->DrawIndexedInstanced(IndexCountPerInstance, InstanceCount, StartIndexLocation, BaseVertexLocation, StartInstanceLocation);
  }
  void STDMETHODCALLTYPE Dispatch(UINT ThreadGroupCountX, UINT ThreadGroupCountY, UINT ThreadGroupCountZ) override {
    Note("Dispatch");
    real_->Dispatch(ThreadGroupCountX, ThreadGroupCountY, ThreadGroupCountZ);
  }
  void STDMETHODCALLTYPE CopyBufferRegion(ID3D12Resource *pDstBuffer, UINT64 DstOffset, ID3D12Resource *pSrcBuffer, UINT64 SrcOffset, UINT64 NumBytes) override {
    Note("CopyBufferRegion");
    real_->CopyBufferRegion(pDstBuffer, DstOffset, pSrcBuffer, SrcOffset, NumBytes);
  }
  void STDMETHODCALLTYPE CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION *pDst, UINT DstX, UINT DstY, UINT DstZ, const D3D12_TEXTURE_COPY_LOCATION *pSrc, const D3D12_BOX *pSrcBox) override {
    Note("CopyTextureRegion");
    real_->CopyTextureRegion(pDst, DstX, DstY, DstZ, pSrc, pSrcBox);
  }
  void STDMETHODCALLTYPE CopyResource(ID3D12Resource *pDstResource, ID3D12Resource *pSrcResource) override {
    Note("CopyResource");
    real_->CopyResource(pDstResource, pSrcResource);
  }
  void STDMETHODCALLTYPE CopyTiles(ID3D12Resource *pTiledResource, const D3D12_TILED_RESOURCE_COORDINATE *pTileRegionStartCoordinate, const D3D12_TILE_REGION_SIZE *pTileRegionSize, ID3D12Resource *pBuffer, UINT64 BufferStartOffsetInBytes, D3D12_TILE_COPY_FLAGS Flags) override {
    Note("CopyTiles");
    real_->CopyTiles(pTiledResource, pTileRegionStartCoordinate, pTileRegionSize, pBuffer, BufferStartOffsetInBytes, Flags);
  }
  void STDMETHODCALLTYPE ResolveSubresource(ID3D12Resource *pDstResource, UINT DstSubresource, ID3D12Resource *pSrcResource, UINT SrcSubresource, DXGI_FORMAT Format) override {
    Note("ResolveSubresource");
    real_->ResolveSubresource(pDstResource, DstSubresource, pSrcResource, SrcSubresource, Format);
  }
  void STDMETHODCALLTYPE IASetPrimitiveTopology(D3D12_PRIMITIVE_TOPOLOGY PrimitiveTopology) override {
    Note("IASetPrimitiveTopology");
    real_->IASetPrimitiveTopology(PrimitiveTopology);
  }
  void STDMETHODCALLTYPE RSSetViewports(UINT NumViewports, const D3D12_VIEWPORT *pViewports) override {
    // One entry per call, whatever the number of viewports.
    Note("RSSetViewports");
    real_->RSSetViewports(NumViewports, pViewports);
  }
  void STDMETHODCALLTYPE RSSetScissorRects(UINT NumRects, const D3D12_RECT *pRects) override {
    Note("RSSetScissorRects");
    real_->RSSetScissorRects(NumRects, pRects);
  }
  void STDMETHODCALLTYPE OMSetBlendFactor(const FLOAT BlendFactor[ 4 ]) override {
    Note("OMSetBlendFactor");
    real_->OMSetBlendFactor(BlendFactor);
  }
  void STDMETHODCALLTYPE OMSetStencilRef(UINT StencilRef) override {
    Note("OMSetStencilRef");
    real_->OMSetStencilRef(StencilRef);
  }
  void STDMETHODCALLTYPE SetPipelineState(ID3D12PipelineState *pPipelineState) override {
    Note("SetPipelineState");
    real_->SetPipelineState(pPipelineState);
  }
  void STDMETHODCALLTYPE ResourceBarrier(UINT NumBarriers, const D3D12_RESOURCE_BARRIER *pBarriers) override {
    // Barriers passed together are one entry: a batch of three reads "ResourceBarrier" once, while
    // three single calls read it three times. A change in batching therefore shows up in the
    // sequence.
    Note("ResourceBarrier");
    real_->ResourceBarrier(NumBarriers, pBarriers);
  }
  void STDMETHODCALLTYPE ExecuteBundle(ID3D12GraphicsCommandList *pCommandList) override {
    Note("ExecuteBundle");
    // The device records direct lists only, so a bundle it made is a real list and comes back from
    // RealObject unchanged; a double would be exchanged for its real list.
    real_->ExecuteBundle(RealObject(pCommandList));
  }
  void STDMETHODCALLTYPE SetDescriptorHeaps(UINT NumDescriptorHeaps, ID3D12DescriptorHeap *const *ppDescriptorHeaps) override {
    Note("SetDescriptorHeaps");
    // Heaps are not wrapped by the device double, so they and the handles taken from them fit the
    // real list as they are.
    real_->SetDescriptorHeaps(NumDescriptorHeaps, ppDescriptorHeaps);
  }
  void STDMETHODCALLTYPE SetComputeRootSignature(ID3D12RootSignature *pRootSignature) override {
    Note("SetComputeRootSignature");
    real_->SetComputeRootSignature(pRootSignature);
  }
  void STDMETHODCALLTYPE SetGraphicsRootSignature(ID3D12RootSignature *pRootSignature) override {
    Note("SetGraphicsRootSignature");
    real_->SetGraphicsRootSignature(pRootSignature);
  }
  void STDMETHODCALLTYPE SetComputeRootDescriptorTable(UINT RootParameterIndex, D3D12_GPU_DESCRIPTOR_HANDLE BaseDescriptor) override {
    Note("SetComputeRootDescriptorTable");
    real_->SetComputeRootDescriptorTable(RootParameterIndex, BaseDescriptor);
  }
  void STDMETHODCALLTYPE SetGraphicsRootDescriptorTable(UINT RootParameterIndex, D3D12_GPU_DESCRIPTOR_HANDLE BaseDescriptor) override {
    Note("SetGraphicsRootDescriptorTable");
    real_->SetGraphicsRootDescriptorTable(RootParameterIndex, BaseDescriptor);
  }
  void STDMETHODCALLTYPE SetComputeRoot32BitConstant(UINT RootParameterIndex, UINT SrcData, UINT DestOffsetIn32BitValues) override {
    // Setting one constant and setting several are separate methods with separate names, so
    // replacing one by the other changes the recorded sequence even where the same values arrive.
    Note("SetComputeRoot32BitConstant");
    real_->SetComputeRoot32BitConstant(RootParameterIndex, SrcData, DestOffsetIn32BitValues);
  }
  void STDMETHODCALLTYPE SetGraphicsRoot32BitConstant(UINT RootParameterIndex, UINT SrcData, UINT DestOffsetIn32BitValues) override {
    Note("SetGraphicsRoot32BitConstant");
    real_->SetGraphicsRoot32BitConstant(RootParameterIndex, SrcData, DestOffsetIn32BitValues);
  }
  void STDMETHODCALLTYPE SetComputeRoot32BitConstants(UINT RootParameterIndex, UINT Num32BitValuesToSet, const void *pSrcData, UINT DestOffsetIn32BitValues) override {
    Note("SetComputeRoot32BitConstants");
    real_->SetComputeRoot32BitConstants(RootParameterIndex, Num32BitValuesToSet, pSrcData, DestOffsetIn32BitValues);
  }
  void STDMETHODCALLTYPE SetGraphicsRoot32BitConstants(UINT RootParameterIndex, UINT Num32BitValuesToSet, const void *pSrcData, UINT DestOffsetIn32BitValues) override {
    Note("SetGraphicsRoot32BitConstants");
    real_->SetGraphicsRoot32BitConstants(RootParameterIndex, Num32BitValuesToSet, pSrcData, DestOffsetIn32BitValues);
  }
  void STDMETHODCALLTYPE SetComputeRootConstantBufferView(UINT RootParameterIndex, D3D12_GPU_VIRTUAL_ADDRESS BufferLocation) override {
    Note("SetComputeRootConstantBufferView");
    real_->SetComputeRootConstantBufferView(RootParameterIndex, BufferLocation);
  }
  void STDMETHODCALLTYPE SetGraphicsRootConstantBufferView(UINT RootParameterIndex, D3D12_GPU_VIRTUAL_ADDRESS BufferLocation) override {
    Note("SetGraphicsRootConstantBufferView");
    real_->SetGraphicsRootConstantBufferView(RootParameterIndex, BufferLocation);
  }
  void STDMETHODCALLTYPE SetComputeRootShaderResourceView(UINT RootParameterIndex, D3D12_GPU_VIRTUAL_ADDRESS BufferLocation) override {
    Note("SetComputeRootShaderResourceView");
    real_->SetComputeRootShaderResourceView(RootParameterIndex, BufferLocation);
  }
  void STDMETHODCALLTYPE SetGraphicsRootShaderResourceView(UINT RootParameterIndex, D3D12_GPU_VIRTUAL_ADDRESS BufferLocation) override {
    Note("SetGraphicsRootShaderResourceView");
    real_->SetGraphicsRootShaderResourceView(RootParameterIndex, BufferLocation);
  }
  void STDMETHODCALLTYPE SetComputeRootUnorderedAccessView(UINT RootParameterIndex, D3D12_GPU_VIRTUAL_ADDRESS BufferLocation) override {
    Note("SetComputeRootUnorderedAccessView");
    real_->SetComputeRootUnorderedAccessView(RootParameterIndex, BufferLocation);
  }
  void STDMETHODCALLTYPE SetGraphicsRootUnorderedAccessView(UINT RootParameterIndex, D3D12_GPU_VIRTUAL_ADDRESS BufferLocation) override {
    Note("SetGraphicsRootUnorderedAccessView");
    real_->SetGraphicsRootUnorderedAccessView(RootParameterIndex, BufferLocation);
  }
  void STDMETHODCALLTYPE IASetIndexBuffer(const D3D12_INDEX_BUFFER_VIEW *pView) override {
    Note("IASetIndexBuffer");
    real_->IASetIndexBuffer(pView);
  }
  void STDMETHODCALLTYPE IASetVertexBuffers(UINT StartSlot, UINT NumViews, const D3D12_VERTEX_BUFFER_VIEW *pViews) override {
    Note("IASetVertexBuffers");
    real_->IASetVertexBuffers(StartSlot, NumViews, pViews);
  }
  void STDMETHODCALLTYPE SOSetTargets(UINT StartSlot, UINT NumViews, const D3D12_STREAM_OUTPUT_BUFFER_VIEW *pViews) override {
    Note("SOSetTargets");
    real_->SOSetTargets(StartSlot, NumViews, pViews);
  }
  void STDMETHODCALLTYPE OMSetRenderTargets(UINT NumRenderTargetDescriptors, const D3D12_CPU_DESCRIPTOR_HANDLE *pRenderTargetDescriptors, BOOL RTsSingleHandleToDescriptorRange, const D3D12_CPU_DESCRIPTOR_HANDLE *pDepthStencilDescriptor) override {
    // The name is the same whether colour targets, a depth target or none at all are bound.
    Note("OMSetRenderTargets");
    real_->OMSetRenderTargets(NumRenderTargetDescriptors, pRenderTargetDescriptors, RTsSingleHandleToDescriptorRange, pDepthStencilDescriptor);
  }
  void STDMETHODCALLTYPE ClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE DepthStencilView, D3D12_CLEAR_FLAGS ClearFlags, FLOAT Depth, UINT8 Stencil, UINT NumRects, const D3D12_RECT *pRects) override {
    Note("ClearDepthStencilView");
    real_->ClearDepthStencilView(DepthStencilView, ClearFlags, Depth, Stencil, NumRects, pRects);
  }
  void STDMETHODCALLTYPE ClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE RenderTargetView, const FLOAT ColorRGBA[ 4 ], UINT NumRects, const D3D12_RECT *pRects) override {
    Note("ClearRenderTargetView");
    real_->ClearRenderTargetView(RenderTargetView, ColorRGBA, NumRects, pRects);
  }
  void STDMETHODCALLTYPE ClearUnorderedAccessViewUint(D3D12_GPU_DESCRIPTOR_HANDLE ViewGPUHandleInCurrentHeap, D3D12_CPU_DESCRIPTOR_HANDLE ViewCPUHandle, ID3D12Resource *pResource, const UINT Values[ 4 ], UINT NumRects, const D3D12_RECT *pRects) override {
    Note("ClearUnorderedAccessViewUint");
    real_->ClearUnorderedAccessViewUint(ViewGPUHandleInCurrentHeap, ViewCPUHandle, pResource, Values, NumRects, pRects);
  }
  void STDMETHODCALLTYPE ClearUnorderedAccessViewFloat(D3D12_GPU_DESCRIPTOR_HANDLE ViewGPUHandleInCurrentHeap, D3D12_CPU_DESCRIPTOR_HANDLE ViewCPUHandle, ID3D12Resource *pResource, const FLOAT Values[ 4 ], UINT NumRects, const D3D12_RECT *pRects) override {
    Note("ClearUnorderedAccessViewFloat");
    real_->ClearUnorderedAccessViewFloat(ViewGPUHandleInCurrentHeap, ViewCPUHandle, pResource, Values, NumRects, pRects);
  }
  void STDMETHODCALLTYPE DiscardResource(ID3D12Resource *pResource, const D3D12_DISCARD_REGION *pRegion) override {
    Note("DiscardResource");
    real_->DiscardResource(pResource, pRegion);
  }
  void STDMETHODCALLTYPE BeginQuery(ID3D12QueryHeap *pQueryHeap, D3D12_QUERY_TYPE Type, UINT Index) override {
    Note("BeginQuery");
    real_->BeginQuery(pQueryHeap, Type, Index);
  }
  void STDMETHODCALLTYPE EndQuery(ID3D12QueryHeap *pQueryHeap, D3D12_QUERY_TYPE Type, UINT Index) override {
    // Timestamp queries in Direct3D 12 have an end and no beginning, so "EndQuery" may stand in a
    // sequence without a "BeginQuery" before it.
    Note("EndQuery");
    real_->EndQuery(pQueryHeap, Type, Index);
  }
  void STDMETHODCALLTYPE ResolveQueryData(ID3D12QueryHeap *pQueryHeap, D3D12_QUERY_TYPE Type, UINT StartIndex, UINT NumQueries, ID3D12Resource *pDestinationBuffer, UINT64 AlignedDestinationBufferOffset) override {
    Note("ResolveQueryData");
    real_->ResolveQueryData(pQueryHeap, Type, StartIndex, NumQueries, pDestinationBuffer, AlignedDestinationBufferOffset);
  }
  void STDMETHODCALLTYPE SetPredication(ID3D12Resource *pBuffer, UINT64 AlignedBufferOffset, D3D12_PREDICATION_OP Operation) override {
    // Draws that follow are noted whether or not the GPU later skips them, because the names are
    // taken while recording and not while executing.
    Note("SetPredication");
    real_->SetPredication(pBuffer, AlignedBufferOffset, Operation);
  }
  void STDMETHODCALLTYPE SetMarker(UINT Metadata, const void *pData, UINT Size) override {
    // Debug markers and events count as calls like any other, so adding one to the recording code
    // changes the sequence a test must expect.
    Note("SetMarker");
    real_->SetMarker(Metadata, pData, Size);
  }
  void STDMETHODCALLTYPE BeginEvent(UINT Metadata, const void *pData, UINT Size) override {
    Note("BeginEvent");
    real_->BeginEvent(Metadata, pData, Size);
  }
  void STDMETHODCALLTYPE EndEvent() override {
    Note("EndEvent");
    real_->EndEvent();
  }
  void STDMETHODCALLTYPE ExecuteIndirect(ID3D12CommandSignature *pCommandSignature, UINT MaxCommandCount, ID3D12Resource *pArgumentBuffer, UINT64 ArgumentBufferOffset, ID3D12Resource *pCountBuffer, UINT64 CountBufferOffset) override {
    // One entry, however many commands the argument buffer makes the GPU run.
    Note("ExecuteIndirect");
    real_->ExecuteIndirect(pCommandSignature, MaxCommandCount, pArgumentBuffer, ArgumentBufferOffset, pCountBuffer, CountBufferOffset);
  }

 private:
  // Appends without a lock, so lists that share one vector must be recorded on one thread at a
  // time, and the test should read the vector only when no recording is under way.
  void Note(const char *name) { calls_->push_back(name); }
  // Belongs to the test; it is never null, because the device makes recording lists only once it
  // has been given a vector.
  std::vector<std::string> *calls_;
};

// Starts out as a plain pass-through, and each switch below changes one answer. Most switches act
// on later calls only, so set them before the code under test makes the objects concerned. It does
// not build on ChildDouble, as a device is not a device child and has no GetDevice. Create it with
// new and give it up with Release.
class DeviceDouble final : public ID3D12Device {
 public:
  // The new double counts one reference, its maker's, and holds one on the real device, so the
  // maker may release the real device right away.
  explicit DeviceDouble(ID3D12Device *real) : real_(real) { real_->AddRef(); }

  // From now on GetDeviceRemovedReason answers `reason` (S_OK: the real device's answer again).
  void Remove(HRESULT reason = DXGI_ERROR_DEVICE_REMOVED) { removed_reason_ = reason; }
  // Fences made from now on are HoldableFence doubles, and queues pass their real fences on.
  void UseFenceDoubles() { fence_doubles_ = true; }
  // The last fence double made, and the i-th (owned by whoever asked for them).
  HoldableFence *last_fence() const { return last_fence_; }
  // Counts from 0 in the order of creation and gives null past the end. No reference is added, so
  // use the pointer only while the code that asked for the fence still holds it.
  HoldableFence *fence(size_t i) const { return i < fences_.size() ? fences_[i] : nullptr; }
  // From now on CheckFeatureSupport for `feature` is answered by `answer` (which fills the data) instead of the
  // real device: features the real device lacks (raytracing, newer shader models).
  using FeatureAnswer = std::function<HRESULT(void *data, UINT size)>;
  // A second answer for the same feature replaces the first; features without an answer still go
  // to the real device. The result of `answer` is returned as it is, so it can also play a failing
  // query.
  void AnswerFeature(D3D12_FEATURE feature, FeatureAnswer answer) { feature_answers_[feature] = std::move(answer); }
  // QueryInterface for ID3D12Device5 succeeds, for callers that only ask whether it is there: the object handed
  // out is this device, whose Device5 methods must not be called.
  void ClaimDevice5() { claims_device5_ = true; }
  // From now on CreateCommandAllocator or CreateCommandList fails with E_OUTOFMEMORY (a device out of memory).
  void FailCommandAllocators() { fail_allocators_ = true; }
  // Independent of the allocator switch, so a test can let the allocator succeed and have the list
  // made from it fail.
  void FailCommandLists() { fail_lists_ = true; }
  // Graphics command lists made from now on are RecordingCommandList doubles noting their calls in `calls`. Needs
  // UseFenceDoubles, whose queues pass the real lists on.
  void RecordCommandLists(std::vector<std::string> *calls) { recorded_calls_ = calls; }
  // While set, CreateCommittedResource fails with E_OUTOFMEMORY.
  void FailCommittedResources(bool fail) { fail_resources_ = fail; }
  // GetAdapterLuid answers `luid` (an adapter no factory knows, say).
  void ReportAdapterLuid(LUID luid) {
    // Copied, so the caller's value need not live on. There is no way back to the real identifier
    // afterwards.
    luid_ = luid;
    reports_luid_ = true;
  }

  // Gives out the double itself for the interfaces it implements, so code that asks the device for
  // its base interfaces stays on the double.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override {
    if (!object) return E_POINTER;
    if (std::memcmp(&riid, &__uuidof(ID3D12Device), sizeof(IID)) == 0 ||
        std::memcmp(&riid, &__uuidof(ID3D12Object), sizeof(IID)) == 0 ||
        std::memcmp(&riid, &__uuidof(IUnknown), sizeof(IID)) == 0) {
      AddRef();
      *object = static_cast<ID3D12Device *>(this);
      return S_OK;
    }
    // Asked before the real device, so the claim holds whether or not the real device has this
    // interface.
    if (claims_device5_ && std::memcmp(&riid, &__uuidof(ID3D12Device5), sizeof(IID)) == 0) {
      AddRef();
      *object = static_cast<ID3D12Device *>(this);
      return S_OK;
    }
    // Other interfaces come from the real device, unlike in ChildDouble, which refuses them. Calls
    // made through such a pointer go past the switches of this double.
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
  // Wraps the queue only while fence doubles are in use, since nothing needs unwrapping otherwise.
  // The choice is made per queue at creation: one made before UseFenceDoubles stays real and
  // cannot be given fence doubles, so call that first.
  HRESULT STDMETHODCALLTYPE CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC *pDesc, const IID &riid,
                                               void **ppCommandQueue) override {
    if (!fence_doubles_) return real_->CreateCommandQueue(pDesc, riid, ppCommandQueue);
    Microsoft::WRL::ComPtr<ID3D12CommandQueue> queue;
    // Asks for the interface the double wraps and not for `riid`; the double answers `riid` itself
    // below.
    HRESULT hr = real_->CreateCommandQueue(pDesc, IID_PPV_ARGS(&queue));
    // On failure nothing has been made yet, and the real device's error goes to the caller
    // unchanged.
    if (FAILED(hr)) return hr;
    // Takes its own reference to the real queue, which therefore outlives the ComPtr.
    auto *made = new FenceUnwrappingQueue(queue.Get());
    hr = made->QueryInterface(riid, ppCommandQueue);
    // Drops the maker's reference. After a successful query the caller's is the only one left;
    // after a refused one the count falls to 0 and the double deletes itself, so neither path
    // leaks.
    made->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, const IID &riid,
                                                   void **ppCommandAllocator) override {
    // Read at every call, so allocators made earlier go on working and only new ones fail. The out
    // pointer is not written.
    if (fail_allocators_) return E_OUTOFMEMORY;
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
    // Comes before the recording branch, so a list that is to fail is neither made nor entered in
    // the set of recording lists.
    if (fail_lists_) return E_OUTOFMEMORY;
    // Only direct lists are recorded; compute, copy and bundle lists are real ones even while
    // recording is on.
    if (recorded_calls_ && type == D3D12_COMMAND_LIST_TYPE_DIRECT) {
      Microsoft::WRL::ComPtr<ID3D12GraphicsCommandList> list;
      // The allocator is a real one, as allocators are not wrapped. The new list is already open
      // for recording, and its creation is not noted, so the first name in the vector is the first
      // call made on it.
      HRESULT hr = real_->CreateCommandList(nodeMask, type, pCommandAllocator, pInitialState, IID_PPV_ARGS(&list));
      if (FAILED(hr)) return hr;
      // The vector is fixed for the life of the list: a later RecordCommandLists affects the lists
      // made after it and not this one.
      auto *made = new RecordingCommandList(list.Get(), recorded_calls_);
      hr = made->QueryInterface(riid, ppCommandList);
      made->Release();
      return hr;
    }
    return real_->CreateCommandList(nodeMask, type, pCommandAllocator, pInitialState, riid, ppCommandList);
  }
  HRESULT STDMETHODCALLTYPE CheckFeatureSupport(D3D12_FEATURE Feature, void *pFeatureSupportData,
                                                UINT FeatureSupportDataSize) override {
    // Looked up by feature alone; the answer receives the caller's buffer and size unchecked and
    // has to test the size itself if it matters.
    auto answer = feature_answers_.find(Feature);
    if (answer != feature_answers_.end()) return answer->second(pFeatureSupportData, FeatureSupportDataSize);
    return real_->CheckFeatureSupport(Feature, pFeatureSupportData, FeatureSupportDataSize);
  }
  HRESULT STDMETHODCALLTYPE CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC *pDescriptorHeapDesc, const IID &riid,
                                                 void **ppvHeap) override {
    // The heap is real, and so are the handles it gives out, which is why the view methods below
    // and the recording lists can pass handles on untouched.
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
    // Resources are never wrapped, even those made while other doubles are switched on, so the
    // real device recognises the pointer.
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
    // Unlike the other failure switches this one can be turned off again, so a test can let one
    // allocation fail and the next succeed. Placed and reserved resources are not affected.
    if (fail_resources_) return E_OUTOFMEMORY;
    return real_->CreateCommittedResource(pHeapProperties, HeapFlags, pDesc, InitialResourceState, pOptimizedClearValue,
                                          riidResource, ppvResource);
  }
  // Heaps still succeed while committed resources fail, so code that falls back to placing
  // resources in a heap can be followed to its end.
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
    // The choice is made per fence at creation, so a fence made before UseFenceDoubles can never
    // be held.
    if (!fence_doubles_) return real_->CreateFence(InitialValue, Flags, riid, ppFence);
    Microsoft::WRL::ComPtr<ID3D12Fence> fence;
    HRESULT hr = real_->CreateFence(InitialValue, Flags, IID_PPV_ARGS(&fence));
    // A failed creation leaves last_fence and the numbering of the fences as they were.
    if (FAILED(hr)) return hr;
    auto *made = new HoldableFence(fence.Get());
    last_fence_ = made;
    // Kept in creation order, which gives each fence its index for fence(i). The list holds plain
    // pointers, so remembering a fence does not keep it alive.
    fences_.push_back(made);
    hr = made->QueryInterface(riid, ppFence);
    made->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() override {
    // Read once into a local, so the value tested and the value returned agree even if another
    // thread calls Remove in between.
    const HRESULT reason = removed_reason_.load();
    // This answer is all that Remove changes: the other methods still reach a working device, so
    // the code under test learns of the removal only by asking for the reason. With S_OK the real
    // device answers, which may report a removal of its own.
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
  LUID *STDMETHODCALLTYPE GetAdapterLuid(LUID *RetVal) override {
    // Tested by a flag of its own, so any value can be reported, even an identifier of all zeros.
    if (!reports_luid_) return real_->GetAdapterLuid(RetVal);
    *RetVal = luid_;
    return RetVal;
  }

 private:
  // Private, so the double cannot be a local variable or be deleted from outside; Release is the
  // one way to end it.
  ~DeviceDouble() { real_->Release(); }

  // Holds the reference taken in the constructor until the destructor gives it back.
  ID3D12Device *real_;
  std::atomic<ULONG> references_{1};
  // Atomic, so a test can report the removal while other threads are using the device; S_OK means
  // that none is pretended.
  std::atomic<HRESULT> removed_reason_{S_OK};
  std::atomic<bool> fence_doubles_{false};
  // Null until a fence has been made with fence doubles on.
  HoldableFence *last_fence_ = nullptr;
  std::vector<HoldableFence *> fences_;
  // Like the other members here that are not atomic, it has no lock, so set the answers before
  // other threads use the device.
  std::map<D3D12_FEATURE, FeatureAnswer> feature_answers_;
  bool claims_device5_ = false;
  // The failure switches are atomic, so a test can turn them on while another thread is creating
  // objects.
  std::atomic<bool> fail_allocators_{false};
  std::atomic<bool> fail_lists_{false};
  // Null while lists are not being recorded. The vector belongs to the test and must outlive every
  // list that was given it.
  std::vector<std::string> *recorded_calls_ = nullptr;
  std::atomic<bool> fail_resources_{false};
  LUID luid_ = {};
  bool reports_luid_ = false;
};

}  // namespace ziv::test
