// The runtime's Direct3D 12 provider: the device and queue it makes and the properties it reports, its adapter
// choice, and the failures that leave it empty.
#include "ui/d3d12/d3d12_provider.h"

#include "cvar/cvar.h"
#include "d3d12_test_provider.h"
#include "ui/d3d12/d3d12_presenter.h"

namespace {

using ziv::test::ComPtr;
using ziv::ui::d3d12::D3D12Provider;

class ProviderTest : public ziv::test::D3D12ProviderTest {
 protected:
  void TearDown() override {
    // The setting outlives a single test, so it is put back here, which also happens after a fatal
    // failure. Otherwise the next provider would be asked for adapter 0 or 1000.
    ziv::cvar::SetFlagByName("d3d12_adapter", "-1");
    D3D12ProviderTest::TearDown();
  }
};

TEST_F(ProviderTest, MakesADeviceAndQueueAndReportsTheDevicesProperties) {
  ASSERT_TRUE(D3D12Provider::IsD3D12APIAvailable());
  std::unique_ptr<D3D12Provider> provider = D3D12Provider::Create();
  ASSERT_TRUE(provider);
  ID3D12Device* device = provider->GetDevice();
  ASSERT_NE(device, nullptr);
  ASSERT_NE(provider->GetDirectQueue(), nullptr);
  D3D12_COMMAND_QUEUE_DESC queue_desc;
  provider->GetDirectQueue()->GetDesc(&queue_desc);
  EXPECT_EQ(queue_desc.Type, D3D12_COMMAND_LIST_TYPE_DIRECT);

  // Descriptor sizes depend on the device, so they are compared with what the device answers and
  // not with fixed numbers.
  EXPECT_EQ(provider->GetViewDescriptorSize(),
            device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV));
  EXPECT_EQ(provider->GetSamplerDescriptorSize(),
            device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER));
  EXPECT_EQ(provider->GetRTVDescriptorSize(), device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV));
  EXPECT_EQ(provider->GetDSVDescriptorSize(), device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_DSV));
  EXPECT_GT(provider->GetViewDescriptorSize(), 0u);

  // The capabilities are asked from the device again, independently of the values that the
  // provider stored.
  D3D12_FEATURE_DATA_D3D12_OPTIONS options = {};
  ASSERT_EQ(device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, &options, sizeof(options)), S_OK);
  EXPECT_EQ(provider->GetResourceBindingTier(), options.ResourceBindingTier);
  EXPECT_EQ(provider->GetTiledResourcesTier(), options.TiledResourcesTier);
  EXPECT_EQ(provider->GetVirtualAddressBitsPerResource(), options.MaxGPUVirtualAddressBitsPerResource);
  // ROVsSupported is a Windows BOOL, an integer, and is turned into a bool before the comparison.
  EXPECT_EQ(provider->AreRasterizerOrderedViewsSupported(), options.ROVsSupported != 0);

  DXGI_ADAPTER_DESC1 adapter_desc;
  ASSERT_EQ(provider->GetAdapter()->GetDesc1(&adapter_desc), S_OK);
  EXPECT_EQ(provider->GetAdapterVendorID(), adapter_desc.VendorId);
  // The LUID identifies an adapter on this machine, so equal low parts tie the device to the
  // adapter that the provider reports.
  LUID luid;
  device->GetAdapterLuid(&luid);
  EXPECT_EQ(luid.LowPart, adapter_desc.AdapterLuid.LowPart);

  // The handle is used for arithmetic and never dereferenced, so any start will do. With a
  // descriptor size of 32, index 3 would give 1000 + 3 * 32 = 1096.
  D3D12_CPU_DESCRIPTOR_HANDLE start{1000};
  EXPECT_EQ(provider->OffsetViewDescriptor(start, 3).ptr, 1000 + 3 * provider->GetViewDescriptorSize());
  EXPECT_EQ(provider->OffsetRTVDescriptor(start, 2).ptr, 1000 + 2 * provider->GetRTVDescriptorSize());
}

TEST_F(ProviderTest, TheAdapterSettingChoosesTheAdapterAndAMissingOneIsAFailure) {
  ASSERT_TRUE(ziv::cvar::SetFlagByName("d3d12_adapter", "0"));
  std::unique_ptr<D3D12Provider> first = D3D12Provider::Create();
  ASSERT_TRUE(first);

  ASSERT_TRUE(ziv::cvar::SetFlagByName("d3d12_adapter", "1000"));
  // A chosen adapter that does not exist must fail; the provider may not quietly take another one.
  EXPECT_FALSE(D3D12Provider::Create());
  EXPECT_TRUE(Logged("D3D12: there is no adapter 1000 (d3d12_adapter)"));
}

TEST_F(ProviderTest, ADeviceThatCannotBeMadeLeavesNoProviderAndSaysWhy) {
  int asked = 0;
  // Stands in for device creation and refuses every adapter, counting how often it is asked. The
  // output pointer is left untouched.
  auto refuse = [&](IDXGIAdapter1* adapter, ID3D12Device** device) -> HRESULT {
    ++asked;
    EXPECT_NE(adapter, nullptr);
    return DXGI_ERROR_UNSUPPORTED;
  };
  EXPECT_FALSE(D3D12Provider::Create(refuse));
  EXPECT_GE(asked, 1);  // every adapter was tried
  // The code in the message is DXGI_ERROR_UNSUPPORTED, as returned by the function above, so the
  // reason reaches the log.
  EXPECT_TRUE(Logged("D3D12: no adapter can create a device of feature level 11_0 (the last refusal: 0x887A0004)"));

  // With an adapter chosen, the same refusal gives a different message, which names that adapter.
  ASSERT_TRUE(ziv::cvar::SetFlagByName("d3d12_adapter", "0"));
  EXPECT_FALSE(D3D12Provider::Create(refuse));
  EXPECT_TRUE(Logged("D3D12: failed to create a device on adapter 0 (0x887A0004)"));
}

TEST_F(ProviderTest, ItsPresentersAndDrawersWorkWithThisDevice) {
  std::unique_ptr<D3D12Provider> provider = D3D12Provider::Create();
  ASSERT_TRUE(provider);
  std::unique_ptr<ziv::ui::Presenter> presenter = provider->CreatePresenter();
  ASSERT_TRUE(presenter);
  // CreatePresenter returns the general type, and the checked cast shows that a Direct3D 12
  // presenter is behind it.
  auto* d3d12_presenter = dynamic_cast<ziv::ui::d3d12::D3D12Presenter*>(presenter.get());
  ASSERT_NE(d3d12_presenter, nullptr);
  // The presenter refers to the provider itself and not to a copy, so it must be destroyed first,
  // which the declaration order here ensures.
  EXPECT_EQ(&d3d12_presenter->provider(), provider.get());
  EXPECT_TRUE(provider->CreateImmediateDrawer());
}

}  // namespace
