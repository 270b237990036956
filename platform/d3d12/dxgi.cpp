/*
 * Answers DXGI calls from a list of Vulkan physical devices. CreateFactory takes one enumeration
 * and gives it to a Factory, which makes an Adapter for an index or a LUID; an Adapter is little
 * more than an index into that list. Both share the enumeration through a shared_ptr, so it
 * outlives whichever of them goes first. An adapter holds a reference on its factory while the
 * factory keeps none on its adapters, so there is no cycle. AdapterRecord goes the other way, from
 * a COM pointer back to the Vulkan record.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <memory>

#include "dxgi_internal.h"

namespace aerolith::d3d12::detail {
namespace {

// Asked of an adapter to reach our own object behind it.
constexpr IID kIidAdapterRecord = {0x6a1e6f60, 0x3c1d, 0x4c8e, {0x9a, 0x51, 0x0d, 0x3f, 0x21, 0x7b, 0x55, 0xe4}};

bool SameIid(REFIID a, REFIID b) { return std::memcmp(&a, &b, sizeof(IID)) == 0; }

// A new object already counts one reference, its creator's. The destructor is protected, so
// objects end through Release, and virtual, so that the derived class is destroyed too.
template <typename Base>
class ComObject : public Base {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because the member is gone after `delete this`. The atomic
    // decrement yields 0 to a single caller, so the object is deleted once.
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> references_{1};
};

class Factory;

class Adapter final : public ComObject<IDXGIAdapter3> {
 public:
  Adapter(Factory* factory, std::shared_ptr<const VulkanAdapters> adapters, size_t index);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (SameIid(riid, kIidAdapterRecord)) {
      *object = this;  // not referenced: AdapterRecord only peeks
      return S_OK;
    }
    if (SameIid(riid, __uuidof(IUnknown)) || SameIid(riid, __uuidof(IDXGIObject)) ||
        SameIid(riid, __uuidof(IDXGIAdapter)) || SameIid(riid, __uuidof(IDXGIAdapter1)) ||
        SameIid(riid, __uuidof(IDXGIAdapter3))) {
      AddRef();
      *object = static_cast<IDXGIAdapter3*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE GetParent(REFIID riid, void** parent) override;

  HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC* desc) override {
    if (!desc) return E_INVALIDARG;
    DXGI_ADAPTER_DESC1 desc1;
    GetDesc1(&desc1);
    // The two structures have the same fields in the same order, except that DXGI_ADAPTER_DESC1
    // ends with Flags. Copying the shorter size therefore drops just Flags; a field inserted into
    // one of them alone would break this.
    std::memcpy(desc, &desc1, sizeof(*desc));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1* desc) override {
    if (!desc) return E_INVALIDARG;
    // Zeroing first gives Description its terminator and leaves SubSysId, Revision and
    // DedicatedSystemMemory at 0, since nothing below sets them. Description has 128 elements, so
    // a name of 200 bytes is cut to 127.
    std::memset(desc, 0, sizeof(*desc));
    const AdapterInfo& info = this->info();
    // Device names are ASCII; anything else is shown as '?'.
    size_t length = std::min(info.key.name.size(), std::size(desc->Description) - 1);
    for (size_t i = 0; i < length; ++i) {
      unsigned char c = static_cast<unsigned char>(info.key.name[i]);
      desc->Description[i] = c < 0x80 ? static_cast<WCHAR>(c) : L'?';
    }
    desc->VendorId = info.key.vendor_id;
    desc->DeviceId = info.key.device_id;
    desc->DedicatedVideoMemory = info.device_local_bytes;
    desc->SharedSystemMemory = info.other_bytes;
    desc->AdapterLuid.LowPart = info.luid_low;
    desc->AdapterLuid.HighPart = info.luid_high;
    desc->Flags = info.type == VK_PHYSICAL_DEVICE_TYPE_CPU ? DXGI_ADAPTER_FLAG_SOFTWARE : DXGI_ADAPTER_FLAG_NONE;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE QueryVideoMemoryInfo(UINT node_index, DXGI_MEMORY_SEGMENT_GROUP group,
                                                 DXGI_QUERY_VIDEO_MEMORY_INFO* info) override {
    // An adapter has a single node, so an index other than 0 is refused, as is an unknown segment
    // group. `info` is not written in these cases.
    if (!info || node_index != 0 ||
        (group != DXGI_MEMORY_SEGMENT_GROUP_LOCAL && group != DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL)) {
      return E_INVALIDARG;
    }
    uint64_t budget = 0, usage = 0;
    adapters_->MemoryInfo(this->info(), group == DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &budget, &usage);
    info->Budget = budget;
    info->CurrentUsage = usage;
    info->AvailableForReservation = budget;  // nothing here reserves memory
    info->CurrentReservation = 0;
    return S_OK;
  }

  // Looked up in the shared list at each call, without a range check: the factory has to pass a
  // valid index when it makes the adapter.
  const AdapterInfo& info() const { return adapters_->adapters()[index_]; }
  const std::shared_ptr<const VulkanAdapters>& adapters() const { return adapters_; }

 private:
  ~Adapter() override;
  // A raw pointer that is counted by hand: the constructor adds a reference and the destructor
  // gives it back.
  Factory* factory_;
  std::shared_ptr<const VulkanAdapters> adapters_;
  size_t index_;
};

class Factory final : public ComObject<IDXGIFactory4> {
 public:
  explicit Factory(std::shared_ptr<const VulkanAdapters> adapters) : adapters_(std::move(adapters)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (SameIid(riid, __uuidof(IUnknown)) || SameIid(riid, __uuidof(IDXGIObject)) ||
        SameIid(riid, __uuidof(IDXGIFactory)) || SameIid(riid, __uuidof(IDXGIFactory1)) ||
        SameIid(riid, __uuidof(IDXGIFactory2)) || SameIid(riid, __uuidof(IDXGIFactory4))) {
      AddRef();
      *object = static_cast<IDXGIFactory4*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE GetParent(REFIID riid, void** parent) override {
    if (parent) *parent = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE EnumAdapters(UINT index, IDXGIAdapter** adapter) override {
    return EnumAdapters1(index, reinterpret_cast<IDXGIAdapter1**>(adapter));
  }
  HRESULT STDMETHODCALLTYPE EnumAdapters1(UINT index, IDXGIAdapter1** adapter) override {
    if (!adapter) return E_INVALIDARG;
    *adapter = nullptr;
    // With two adapters, indices 0 and 1 succeed and 2 ends the caller's loop. Each success makes
    // a new object, so the same device can sit behind different pointers; the LUID is what
    // identifies it.
    if (index >= adapters_->adapters().size()) return DXGI_ERROR_NOT_FOUND;
    *adapter = new Adapter(this, adapters_, index);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumAdapterByLuid(LUID luid, REFIID riid, void** adapter) override {
    if (!adapter) return E_INVALIDARG;
    *adapter = nullptr;
    const auto& list = adapters_->adapters();
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].luid_low == luid.LowPart && list[i].luid_high == luid.HighPart) {
        auto* found = new Adapter(this, adapters_, i);
        // The new adapter starts at one reference. A public interface raises that to two and
        // Release leaves the caller's one; an unsupported riid leaves it at one, and Release then
        // deletes the adapter.
        HRESULT hr = found->QueryInterface(riid, adapter);
        found->Release();
        return hr;
      }
    }
    return DXGI_ERROR_NOT_FOUND;
  }

 private:
  std::shared_ptr<const VulkanAdapters> adapters_;
};

// Defined down here because it calls into Factory, which is only declared at the point where
// Adapter is defined.
Adapter::Adapter(Factory* factory, std::shared_ptr<const VulkanAdapters> adapters, size_t index)
    : factory_(factory), adapters_(std::move(adapters)), index_(index) {
  factory_->AddRef();
}

Adapter::~Adapter() { factory_->Release(); }

HRESULT Adapter::GetParent(REFIID riid, void** parent) { return factory_->QueryInterface(riid, parent); }

HRESULT CreateFactory(REFIID riid, void** factory) {
  if (!factory) return E_INVALIDARG;
  *factory = nullptr;
  // Each factory gets an enumeration of its own. A null result means there is no Vulkan loader or
  // instance; an instance without devices still gives a factory, just one with no adapters.
  std::shared_ptr<const VulkanAdapters> adapters = VulkanAdapters::Enumerate();
  if (!adapters) return DXGI_ERROR_UNSUPPORTED;
  auto* made = new Factory(std::move(adapters));
  HRESULT hr = made->QueryInterface(riid, factory);
  made->Release();
  return hr;
}

}  // namespace

bool AdapterRecord(IUnknown* adapter, std::shared_ptr<const VulkanAdapters>* owner, const AdapterInfo** info) {
  void* object = nullptr;
  if (!adapter || FAILED(adapter->QueryInterface(kIidAdapterRecord, &object)) || !object) return false;
  // The private IID was answered with an Adapter pointer, so the cast must name that same type.
  // The record belongs to the enumeration and not to the adapter: a caller that keeps `owner` may
  // use `info` after releasing the adapter.
  auto* ours = static_cast<Adapter*>(object);
  *owner = ours->adapters();
  *info = &ours->info();
  return true;
}

}  // namespace aerolith::d3d12::detail

HRESULT WINAPI CreateDXGIFactory1(REFIID riid, void** factory) {
  return aerolith::d3d12::detail::CreateFactory(riid, factory);
}

HRESULT WINAPI CreateDXGIFactory2(UINT flags, REFIID riid, void** factory) {
  // The debug flag is accepted but has no effect, so 0 and 1 act alike; a value of 2 is refused
  // before `factory` is touched.
  if (flags & ~DXGI_CREATE_FACTORY_DEBUG) return E_INVALIDARG;
  return aerolith::d3d12::detail::CreateFactory(riid, factory);
}
