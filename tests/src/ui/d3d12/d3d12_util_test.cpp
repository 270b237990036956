// The shared Direct3D 12 helpers on a real device: a root signature and compute pipeline built by them run a shader
// that reads a raw SRV and writes a raw UAV, both made by the view helpers at offsets into their buffers and placed
// in a heap from the descriptor heap pool; failures give null.
#include "ui/d3d12/d3d12_util.h"

#include "d3d12_test_provider.h"
#include "dxbc_builder.h"
#include "ui/d3d12/d3d12_descriptor_heap_pool.h"
#include "ui/d3d12/d3d12_provider.h"
#include "ui/d3d12/d3d12_upload_buffer_pool.h"

namespace {

using ziv::test::ComPtr;
using ziv::ui::d3d12::D3D12DescriptorHeapPool;
using ziv::ui::d3d12::D3D12Provider;
using ziv::ui::d3d12::D3D12UploadBufferPool;
namespace util = ziv::ui::d3d12::util;
namespace dxbc = ziv::test::dxbc;

class UtilTest : public ziv::test::D3D12ProviderTest, public ziv::test::D3D12Commands {
 protected:
  void SetUp() override {
    D3D12ProviderTest::SetUp();
    provider = D3D12Provider::Create();
    ASSERT_TRUE(provider);
    UseDevice(provider->GetDevice(), provider->GetDirectQueue());
  }
  void TearDown() override {
    ReleaseDevice();
    provider.reset();
    D3D12ProviderTest::TearDown();
  }

  std::unique_ptr<D3D12Provider> provider;
};

TEST_F(UtilTest, AComputePipelineReadsARawSrvAndWritesARawUavAtTheirOffsets) {
  constexpr uint32_t kElements = 128;
  constexpr uint32_t kSourceOffset = 256, kDestinationOffset = 512;  // bytes into each buffer

  CD3DX12_DESCRIPTOR_RANGE ranges[2];
  ranges[0].Init(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0);
  ranges[1].Init(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 0);
  CD3DX12_ROOT_PARAMETER table;
  table.InitAsDescriptorTable(2, ranges);
  D3D12_ROOT_SIGNATURE_DESC root_desc = {1, &table, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ComPtr<ID3D12RootSignature> root_signature;
  root_signature.Attach(util::CreateRootSignature(*provider, root_desc));
  ASSERT_TRUE(root_signature);
  const std::vector<uint8_t> cs = dxbc::RawCopyCS(1000);
  ComPtr<ID3D12PipelineState> pipeline;
  pipeline.Attach(util::CreateComputePipeline(device.Get(), cs.data(), cs.size(), root_signature.Get()));
  ASSERT_TRUE(pipeline);

  // The source values come through the upload pool.
  D3D12UploadBufferPool uploads(*provider, 64 * 1024);
  ID3D12Resource* upload_buffer = nullptr;
  size_t upload_offset = 0;
  uint8_t* upload = uploads.Request(1, kElements * 4, 256, &upload_buffer, &upload_offset, nullptr);
  ASSERT_NE(upload, nullptr);
  for (uint32_t i = 0; i < kElements; ++i) reinterpret_cast<uint32_t*>(upload)[i] = i * i;
  ComPtr<ID3D12Resource> source =
      CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, kSourceOffset + kElements * 4, D3D12_RESOURCE_STATE_COPY_DEST);
  ComPtr<ID3D12Resource> destination =
      CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, kDestinationOffset + kElements * 4, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                   D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  list->CopyBufferRegion(source.Get(), kSourceOffset, upload_buffer, upload_offset, kElements * 4);
  auto to_srv = CD3DX12_RESOURCE_BARRIER::Transition(source.Get(), D3D12_RESOURCE_STATE_COPY_DEST,
                                                     D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  list->ResourceBarrier(1, &to_srv);

  D3D12DescriptorHeapPool views(device.Get(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 64);
  uint32_t first = 0;
  ASSERT_NE(views.Request(1, D3D12DescriptorHeapPool::kHeapIndexInvalid, 2, 2, first),
            D3D12DescriptorHeapPool::kHeapIndexInvalid);
  util::CreateBufferRawSRV(device.Get(), provider->OffsetViewDescriptor(views.GetLastRequestHeapCPUStart(), first),
                           source.Get(), kElements * 4, kSourceOffset);
  util::CreateBufferRawUAV(device.Get(), provider->OffsetViewDescriptor(views.GetLastRequestHeapCPUStart(), first + 1),
                           destination.Get(), kElements * 4, kDestinationOffset);
  ID3D12DescriptorHeap* heaps[] = {views.GetLastRequestHeap()};
  list->SetDescriptorHeaps(1, heaps);
  list->SetComputeRootSignature(root_signature.Get());
  list->SetComputeRootDescriptorTable(0, provider->OffsetViewDescriptor(views.GetLastRequestHeapGPUStart(), first));
  list->SetPipelineState(pipeline.Get());
  list->Dispatch(kElements / 64, 1, 1);

  std::vector<uint8_t> bytes =
      ReadBufferRange(destination.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, kDestinationOffset, kElements * 4);
  ASSERT_EQ(bytes.size(), kElements * 4);
  std::vector<uint32_t> values(kElements);
  std::memcpy(values.data(), bytes.data(), bytes.size());
  for (uint32_t i = 0; i < kElements; ++i) ASSERT_EQ(values[i], i * i + 1000) << "element " << i;
}

TEST_F(UtilTest, FailuresGiveNullWithTheReasonLogged) {
  D3D12_DESCRIPTOR_RANGE unbounded = {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, UINT_MAX, 0, 0, 0};
  D3D12_ROOT_PARAMETER parameter = {};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameter.DescriptorTable = {1, &unbounded};
  D3D12_ROOT_SIGNATURE_DESC desc = {1, &parameter, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  EXPECT_EQ(util::CreateRootSignature(*provider, desc), nullptr);
  EXPECT_TRUE(Logged("D3D12: failed to create a root signature"));

  D3D12_ROOT_SIGNATURE_DESC empty = {0, nullptr, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ComPtr<ID3D12RootSignature> root_signature;
  root_signature.Attach(util::CreateRootSignature(*provider, empty));
  ASSERT_TRUE(root_signature);
  std::vector<uint8_t> broken = dxbc::RawStoreCS(1, 0);
  broken[4] ^= 0xFF;  // the checksum
  EXPECT_EQ(util::CreateComputePipeline(device.Get(), broken.data(), broken.size(), root_signature.Get()), nullptr);
  EXPECT_TRUE(Logged("D3D12: failed to create a compute pipeline"));
}

TEST_F(UtilTest, UploadPiecesAreAlignedShareAPageAndPagesComeBackAfterTheirSubmission) {
  D3D12UploadBufferPool pool(*provider, 4096);
  ID3D12Resource *a_buffer = nullptr, *b_buffer = nullptr;
  size_t a_offset = 1, b_offset = 1;
  D3D12_GPU_VIRTUAL_ADDRESS b_gpu = 0;
  uint8_t* a = pool.Request(1, 100, 16, &a_buffer, &a_offset, nullptr);
  uint8_t* b = pool.Request(1, 100, 256, &b_buffer, &b_offset, &b_gpu);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a_offset, 0u);
  EXPECT_EQ(b_offset, 256u);
  EXPECT_EQ(b - a, 256);
  EXPECT_EQ(a_buffer, b_buffer);
  EXPECT_EQ(b_gpu, b_buffer->GetGPUVirtualAddress() + 256);

  // Refused: nothing, more than a page, an alignment that is not a power of two.
  EXPECT_EQ(pool.Request(1, 0, 16, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(pool.Request(1, 4097, 16, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(pool.Request(1, 16, 24, nullptr, nullptr, nullptr), nullptr);

  // The rest of the page does not hold 4000 bytes: a second page, for submission 2.
  ID3D12Resource* c_buffer = nullptr;
  size_t c_offset = 1;
  ASSERT_NE(pool.Request(2, 4000, 16, &c_buffer, &c_offset, nullptr), nullptr);
  EXPECT_NE(c_buffer, a_buffer);
  EXPECT_EQ(c_offset, 0u);
  EXPECT_EQ(pool.page_count(), 2u);

  // A partial request takes what the page has left.
  size_t given = 0;
  ASSERT_NE(pool.RequestPartial(2, 1000, 16, nullptr, &c_offset, &given, nullptr), nullptr);
  EXPECT_EQ(c_offset, 4000u);
  EXPECT_EQ(given, 96u);

  // Until submission 1 completes its page is not reused; afterwards it is, instead of a new page.
  ID3D12Resource* d_buffer = nullptr;
  ASSERT_NE(pool.Request(3, 4096, 16, &d_buffer, nullptr, nullptr), nullptr);
  EXPECT_EQ(pool.page_count(), 3u);
  pool.Reclaim(1);
  ID3D12Resource* e_buffer = nullptr;
  ASSERT_NE(pool.Request(4, 4096, 16, &e_buffer, nullptr, nullptr), nullptr);
  EXPECT_EQ(e_buffer, a_buffer);
  EXPECT_EQ(pool.page_count(), 3u);
  pool.ClearCache();
  EXPECT_EQ(pool.page_count(), 0u);
}

TEST_F(UtilTest, DescriptorRequestsArePartialInTheSameHeapAndFullOtherwise) {
  D3D12DescriptorHeapPool pool(device.Get(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 10);
  constexpr uint64_t kNone = D3D12DescriptorHeapPool::kHeapIndexInvalid;
  uint32_t index = 99;
  const uint64_t first_heap = pool.Request(1, kNone, 2, 6, index);
  ASSERT_NE(first_heap, kNone);
  EXPECT_EQ(index, 0u);  // a full update: 6 taken
  EXPECT_EQ(pool.Request(1, first_heap, 2, 6, index), first_heap);
  EXPECT_EQ(index, 6u);  // the same heap: only the 2 that changed
  // The partial count no longer fits: a new heap with the full count.
  const uint64_t second_heap = pool.Request(2, first_heap, 3, 6, index);
  ASSERT_NE(second_heap, kNone);
  EXPECT_NE(second_heap, first_heap);
  EXPECT_EQ(index, 0u);
  ID3D12DescriptorHeap* second = pool.GetLastRequestHeap();
  D3D12_CPU_DESCRIPTOR_HANDLE start;
  second->GetCPUDescriptorHandleForHeapStart(&start);
  EXPECT_EQ(pool.GetLastRequestHeapCPUStart().ptr, start.ptr);
  // A caller on another heap gets a full range in the current one when it fits.
  EXPECT_EQ(pool.Request(2, first_heap, 1, 4, index), second_heap);
  EXPECT_EQ(index, 6u);
  EXPECT_EQ(pool.Request(2, kNone, 0, 11, index), kNone);  // more than a page

  // Heaps come back once their submission completed.
  EXPECT_EQ(pool.heap_count(), 2u);
  pool.Reclaim(1);
  const uint64_t third_heap = pool.Request(3, second_heap, 5, 5, index);
  EXPECT_NE(third_heap, second_heap);
  EXPECT_EQ(pool.heap_count(), 2u);  // the first heap again, not a new one
}

}  // namespace
