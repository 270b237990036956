// The DXGI stand-in against what vulkaninfo reports for the same Vulkan device, and its LUID as the one identity
// of an adapter across factories and the Direct3D 12 device made on it.
#include <sstream>
#include <string>

#include "child_process.h"
#include "d3d12/dxgi.h"
#include "d3d12_test_device.h"

namespace {

using ziv::test::ComPtr;

// A zero id or byte count also means "not read yet", which is how RunVulkanInfo keeps the first
// device's values when the report goes on to further devices.
struct VulkanInfoDevice {
  std::string name;
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
  bool cpu = false;
  uint64_t local_bytes = 0;
  uint64_t other_bytes = 0;
};

// Returns the text after the first '=' with leading spaces cut, so "vendorID = 0x10005" gives
// "0x10005". A line without '=' and a value of spaces alone both give an empty string, because
// erase with npos as the length removes everything.
std::string Value(const std::string& line) {
  size_t eq = line.find('=');
  std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

// The first device of `vulkaninfo`'s full report, run with this process's environment (the same driver).
VulkanInfoDevice RunVulkanInfo() {
  test_support::ChildResult run = test_support::RunChild({"/usr/bin/vulkaninfo"});
  EXPECT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.exit_code, 0) << run.err;

  VulkanInfoDevice device;
  std::istringstream report(run.out);
  std::string line;
  bool in_heaps = false, heap_local = false, have_name = false;
  uint64_t heap_size = 0;
  // Adds the heap read last to one of the two totals. The choice has to wait until the heap is
  // over, because the flag line is read separately from the size line and may still follow it. A
  // size of zero means no heap is open, so the call made at the first heap's heading adds nothing.
  auto end_heap = [&] {
    if (heap_size) (heap_local ? device.local_bytes : device.other_bytes) += heap_size;
    heap_size = 0;
    heap_local = false;
  };
  while (std::getline(report, line)) {
    // On a blank line find_first_not_of returns npos, which substr would reject with an exception;
    // min turns it into the line's length and the result is an empty string.
    std::string trimmed = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!have_name && trimmed.rfind("deviceName", 0) == 0) {
      device.name = Value(trimmed);
      have_name = true;
    } else if (trimmed.rfind("vendorID", 0) == 0 && !device.vendor_id) {
      // Base 16 accepts the value with or without a 0x prefix. An empty value would make stoul
      // throw.
      device.vendor_id = std::stoul(Value(trimmed), nullptr, 16);
    } else if (trimmed.rfind("deviceID ", 0) == 0 && !device.device_id) {
      // The trailing space is part of the match, so longer names that merely begin with deviceID
      // are passed over.
      device.device_id = std::stoul(Value(trimmed), nullptr, 16);
    } else if (trimmed.rfind("deviceType", 0) == 0 && !have_name) {
      // Only type lines ahead of the first deviceName count, so the type of a later device cannot
      // overwrite this one.
      device.cpu = Value(trimmed) == "PHYSICAL_DEVICE_TYPE_CPU";
    } else if (trimmed.rfind("memoryHeaps:", 0) == 0) {
      // Heaps are read only while both totals are zero. The heap list of a second device therefore
      // leaves in_heaps false and is not added to the first device's sums.
      in_heaps = device.local_bytes == 0 && device.other_bytes == 0;
    } else if (in_heaps && trimmed.rfind("memoryHeaps[", 0) == 0) {
      end_heap();
    } else if (in_heaps && trimmed.rfind("size", 0) == 0) {
      // stoull stops at the first character that is not a digit, so anything printed after the
      // decimal number is ignored.
      heap_size = std::stoull(Value(trimmed));
    } else if (in_heaps && trimmed == "MEMORY_HEAP_DEVICE_LOCAL_BIT") {
      heap_local = true;
    } else if (in_heaps && trimmed.rfind("memoryTypes:", 0) == 0) {
      // No further heap heading follows the last heap, so the start of the type list has to close
      // it.
      end_heap();
      in_heaps = false;
    }
  }
  return device;
}

// Cuts each wide character down to one char, which keeps ASCII names intact and would garble
// others. The text must end in a zero.
std::string Narrow(const WCHAR* text) {
  std::string narrow;
  for (; *text; ++text) narrow.push_back(static_cast<char>(*text));
  return narrow;
}

using DxgiTest = ziv::test::LavapipeTest;

TEST_F(DxgiTest, TheAdapterDescriptionIsVulkansDevice) {
  const VulkanInfoDevice expected = RunVulkanInfo();
  ASSERT_FALSE(expected.name.empty());

  ComPtr<IDXGIFactory2> factory;
  ASSERT_EQ(CreateDXGIFactory2(0, IID_PPV_ARGS(&factory)), S_OK);
  ComPtr<IDXGIAdapter1> adapter;
  ASSERT_EQ(factory->EnumAdapters1(0, &adapter), S_OK);
  DXGI_ADAPTER_DESC1 desc;
  ASSERT_EQ(adapter->GetDesc1(&desc), S_OK);
  EXPECT_EQ(Narrow(desc.Description), expected.name);
  EXPECT_EQ(desc.VendorId, expected.vendor_id);
  EXPECT_EQ(desc.DeviceId, expected.device_id);
  EXPECT_EQ(desc.DedicatedVideoMemory, expected.local_bytes);
  EXPECT_EQ(desc.SharedSystemMemory, expected.other_bytes);
  EXPECT_EQ((desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0, expected.cpu);
  EXPECT_TRUE(desc.AdapterLuid.LowPart != 0 || desc.AdapterLuid.HighPart != 0);

  ComPtr<IDXGIAdapter3> adapter3;
  ASSERT_EQ(adapter.As(&adapter3), S_OK);
  DXGI_QUERY_VIDEO_MEMORY_INFO local, non_local;
  ASSERT_EQ(adapter3->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &local), S_OK);
  ASSERT_EQ(adapter3->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL, &non_local), S_OK);
  EXPECT_GT(local.Budget, 0u);
  // The budget is what the process may use at the moment, so it is only bounded by the heap total,
  // not compared for equality.
  EXPECT_LE(local.Budget, expected.local_bytes);
  EXPECT_LE(non_local.Budget, expected.other_bytes);
  // Node 0 is the only one accepted here; index 1 must be refused even though the segment group is
  // valid.
  EXPECT_EQ(adapter3->QueryVideoMemoryInfo(1, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &local), E_INVALIDARG);

  // Past the last adapter.
  UINT count = 0;
  // count ends as the first index that yields no adapter. The same index is asked for again below
  // to check the exact error code and that the pointer stays null.
  for (ComPtr<IDXGIAdapter1> probe; factory->EnumAdapters1(count, &probe) == S_OK; probe.Reset()) ++count;
  EXPECT_GE(count, 1u);
  ComPtr<IDXGIAdapter1> none;
  EXPECT_EQ(factory->EnumAdapters1(count, &none), DXGI_ERROR_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
}

TEST_F(DxgiTest, TheLuidNamesOneAdapterInEveryFactoryAndItsDevice) {
  ComPtr<IDXGIFactory2> first;
  ASSERT_EQ(CreateDXGIFactory2(0, IID_PPV_ARGS(&first)), S_OK);
  ComPtr<IDXGIAdapter1> adapter;
  ASSERT_EQ(first->EnumAdapters1(0, &adapter), S_OK);
  DXGI_ADAPTER_DESC1 desc;
  ASSERT_EQ(adapter->GetDesc1(&desc), S_OK);

  ComPtr<IDXGIFactory4> second;
  ASSERT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(&second)), S_OK);
  ComPtr<IDXGIAdapter1> found;
  ASSERT_EQ(second->EnumAdapterByLuid(desc.AdapterLuid, IID_PPV_ARGS(&found)), S_OK);
  DXGI_ADAPTER_DESC1 found_desc;
  ASSERT_EQ(found->GetDesc1(&found_desc), S_OK);
  // Compares all bytes, including what follows the terminator in the Description array, so both
  // factories must fill the unused part alike.
  EXPECT_EQ(std::memcmp(&found_desc, &desc, sizeof(desc)), 0);

  LUID other = desc.AdapterLuid;
  // One flipped bit in the high half makes a LUID that differs from the real one while its low
  // half still matches, so a lookup comparing only LowPart would fail this check.
  other.HighPart ^= 0x40000000;
  ComPtr<IDXGIAdapter1> missing;
  EXPECT_EQ(second->EnumAdapterByLuid(other, IID_PPV_ARGS(&missing)), DXGI_ERROR_NOT_FOUND);

  // The device is made on the adapter that the second factory found, but its LUID is compared with
  // the one read through the first factory.
  ComPtr<ID3D12Device> device;
  ASSERT_EQ(D3D12CreateDevice(found.Get(), D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device)), S_OK);
  LUID device_luid;
  device->GetAdapterLuid(&device_luid);
  EXPECT_EQ(device_luid.LowPart, desc.AdapterLuid.LowPart);
  EXPECT_EQ(device_luid.HighPart, desc.AdapterLuid.HighPart);
}

TEST_F(DxgiTest, InterfacesAndRefusals) {
  ComPtr<IDXGIFactory4> factory;
  ASSERT_EQ(CreateDXGIFactory2(DXGI_CREATE_FACTORY_DEBUG, IID_PPV_ARGS(&factory)), S_OK);
  ComPtr<IDXGIFactory1> factory1;
  EXPECT_EQ(factory.As(&factory1), S_OK);
  ComPtr<ID3D12Device> not_a_factory;
  EXPECT_EQ(factory.As(&not_a_factory), E_NOINTERFACE);
  ComPtr<IDXGIFactory1> refused;
  EXPECT_EQ(CreateDXGIFactory2(0x100, IID_PPV_ARGS(&refused)), E_INVALIDARG);

  ComPtr<IDXGIAdapter1> adapter;
  ASSERT_EQ(factory->EnumAdapters1(0, &adapter), S_OK);
  ComPtr<IDXGIFactory1> parent;
  EXPECT_EQ(adapter->GetParent(IID_PPV_ARGS(&parent)), S_OK);
  // Both sides are IDXGIFactory1 pointers, so equality shows that GetParent hands back the factory
  // that listed the adapter and not a new one.
  EXPECT_EQ(parent.Get(), factory1.Get());

  // Something that is not one of our adapters, and a feature level above what vkd3d gives.
  EXPECT_EQ(D3D12CreateDevice(factory.Get(), D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&not_a_factory)), E_INVALIDARG);
  // A fresh pointer is used so that the null check below speaks for this call alone.
  ComPtr<ID3D12Device> device;
  EXPECT_TRUE(FAILED(D3D12CreateDevice(adapter.Get(), D3D_FEATURE_LEVEL_12_1, IID_PPV_ARGS(&device))));
  EXPECT_EQ(device, nullptr);
  EXPECT_TRUE(aerolith::d3d12::IsAvailable());
}

}  // namespace
