/*
 * Exercises D3D12DeferredCommandList in two ways: by decoding what was recorded and by replaying
 * it on a device. The first test needs no device, because it records made-up pointers and checks
 * the raw payloads that ForEachCommand hands back. The other two run on the device fixture: they
 * record into a deferred list, call Execute to put the commands on the fixture's real command
 * list, then read back textures and buffers and compare them with computed values. Two of the
 * tests also compare the kinds they recorded with kCommandCount, so the recordings here have to
 * keep up with the Command enum.
 */
#include "graphics/d3d12/deferred_command_list.h"

#include <cstring>
#include <vector>

#include "d3d12_test_device.h"

namespace {

using ziv::graphics::d3d12::D3D12DeferredCommandList;
using Command = D3D12DeferredCommandList::Command;
using ziv::test::ComPtr;

// Makes a pointer from a plain number so that records can be told apart by address. Nothing real
// lies behind it, so such a pointer may be stored and compared but never dereferenced, which is
// why lists built from it are walked and not executed.
template <typename T>
T* Fake(uintptr_t value) {
  return reinterpret_cast<T*>(value);
}

// One record of every kind with distinct arguments; each decodes back to what was recorded.
TEST(DeferredCommandList, EveryKindRoundTripsItsArguments) {
  // The calls below are made in the numeric order of the Command enum, one per kind, because the
  // end of the test expects the i-th record to have kind i. A new kind needs its call at the
  // matching position and a case in the switch.
  D3D12DeferredCommandList list(64);
  D3D12_RECT rects[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  const float color[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  const UINT values[4] = {9, 10, 11, 12};
  D3D12_TEXTURE_COPY_LOCATION dst = {}, src = {};
  dst.pResource = Fake<ID3D12Resource>(0x100);
  dst.SubresourceIndex = 3;
  src.pResource = Fake<ID3D12Resource>(0x200);
  // Type selects which union member of the copy location is meaningful. Here it is the footprint,
  // so the decoder looks at PlacedFootprint.Offset, while dst stays a subresource index.
  src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  src.PlacedFootprint.Offset = 4096;
  D3D12_BOX box = {1, 2, 0, 3, 4, 1};
  D3D12_INDEX_BUFFER_VIEW ibv = {0xABC000, 600, DXGI_FORMAT_R16_UINT};
  D3D12_VERTEX_BUFFER_VIEW vbvs[2] = {{0x1000, 64, 8}, {0x2000, 128, 16}};
  D3D12_CPU_DESCRIPTOR_HANDLE rtvs[2] = {{0x10}, {0x20}}, dsv = {0x30};
  D3D12_RESOURCE_BARRIER barrier = CD3DX12_RESOURCE_BARRIER::UAV(Fake<ID3D12Resource>(0x300));
  D3D12_SAMPLE_POSITION positions[4] = {{-1, -2}, {3, 4}, {5, -6}, {7, 7}};
  const uint32_t constants[3] = {0xAA, 0xBB, 0xCC};
  ID3D12PipelineState* slot = nullptr;

  // Two rects follow the fixed arguments here, none follow in the next call, and one in the UAV
  // clear after it, so the variable-length tail is tried with several counts, including zero with
  // a null pointer.
  list.D3DClearDepthStencilView({0x40}, D3D12_CLEAR_FLAG_DEPTH, 0.5f, 7, 2, rects);
  list.D3DClearRenderTargetView({0x50}, color, 0, nullptr);
  list.D3DClearUnorderedAccessViewUint({0x60}, {0x70}, Fake<ID3D12Resource>(0x80), values, 1, rects);
  list.D3DCopyBufferRegion(Fake<ID3D12Resource>(1), 2, Fake<ID3D12Resource>(3), 4, 5);
  list.D3DCopyResource(Fake<ID3D12Resource>(6), Fake<ID3D12Resource>(7));
  list.CopyTexture(dst, src);
  list.D3DCopyTextureRegion(&dst, 1, 2, 3, &src, &box);
  list.D3DDispatch(4, 5, 6);
  list.D3DDrawIndexedInstanced(7, 8, 9, -10, 11);
  list.D3DDrawInstanced(12, 13, 14, 15);
  list.D3DBeginQuery(Fake<ID3D12QueryHeap>(0x90), D3D12_QUERY_TYPE_OCCLUSION, 16);
  list.D3DEndQuery(Fake<ID3D12QueryHeap>(0x90), D3D12_QUERY_TYPE_BINARY_OCCLUSION, 17);
  list.D3DResolveQueryData(Fake<ID3D12QueryHeap>(0x91), D3D12_QUERY_TYPE_OCCLUSION, 18, 19,
                           Fake<ID3D12Resource>(0x92), 20);
  list.D3DIASetIndexBuffer(&ibv);
  list.D3DIASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
  list.D3DIASetVertexBuffers(3, 2, vbvs);
  list.D3DOMSetBlendFactor(color);
  // FALSE means the handles are given one by one and not as the start of a contiguous range, so
  // both array entries have to be recorded. The decoder checks the second one, 0x20.
  list.D3DOMSetRenderTargets(2, rtvs, FALSE, &dsv);
  list.D3DOMSetStencilRef(21);
  list.D3DResourceBarrier(1, &barrier);
  list.RSSetScissorRect(rects[1]);
  list.RSSetViewport({1, 2, 3, 4, 0, 1});
  list.D3DSetComputeRoot32BitConstants(1, 3, constants, 2);
  list.D3DSetGraphicsRoot32BitConstants(2, 1, constants, 0);
  list.D3DSetComputeRootConstantBufferView(3, 0x1111);
  list.D3DSetGraphicsRootConstantBufferView(4, 0x2222);
  list.D3DSetComputeRootDescriptorTable(5, {0x3333});
  list.D3DSetGraphicsRootDescriptorTable(6, {0x4444});
  list.D3DSetComputeRootShaderResourceView(7, 0x5555);
  list.D3DSetGraphicsRootShaderResourceView(8, 0x6666);
  list.D3DSetComputeRootSignature(Fake<ID3D12RootSignature>(0xA1));
  list.D3DSetGraphicsRootSignature(Fake<ID3D12RootSignature>(0xA2));
  list.D3DSetComputeRootUnorderedAccessView(9, 0x7777);
  list.D3DSetGraphicsRootUnorderedAccessView(10, 0x8888);
  list.D3DSetDescriptorHeaps(Fake<ID3D12DescriptorHeap>(0xB1), nullptr);
  list.D3DSetPipelineState(Fake<ID3D12PipelineState>(0xC1));
  // The address of slot goes into the record, not the null it holds now. The matching case
  // therefore compares the payload with &slot.
  list.SetPipelineStateHandle(&slot);
  list.D3DSetSamplePositions(4, 1, positions);
  list.PixBeginEvent("frame");
  list.PixEndEvent();
  list.PixSetMarker("mark");

  std::vector<Command> kinds;
  using L = D3D12DeferredCommandList;
  // The payload is untyped, so each case casts p to the argument struct of its kind.
  // Variable-length data sits directly behind that struct and is reached through the byte pointer
  // b.
  list.ForEachCommand([&](Command kind, const void* p, size_t bytes) {
    kinds.push_back(kind);
    auto* b = static_cast<const uint8_t*>(p);
    switch (kind) {
      case Command::kD3DClearDepthStencilView: {
        auto& a = *static_cast<const L::ClearDepthStencilViewArguments*>(p);
        EXPECT_EQ(a.depth_stencil_view.ptr, 0x40u);
        EXPECT_EQ(a.depth, 0.5f);
        EXPECT_EQ(a.stencil, 7);
        // ASSERT leaves this callback on a mismatch, so the memcmp below does not read two rects
        // from a record that holds fewer. It ends just this one invocation, and the walk goes on
        // with the next record.
        ASSERT_EQ(a.num_rects, 2u);
        EXPECT_EQ(std::memcmp(b + sizeof(a), rects, sizeof(rects)), 0);
        break;
      }
      case Command::kD3DClearRenderTargetView:
        EXPECT_EQ(static_cast<const L::ClearRenderTargetViewArguments*>(p)->color[2], 0.75f);
        break;
      case Command::kD3DClearUnorderedAccessViewUint: {
        auto& a = *static_cast<const L::ClearUnorderedAccessViewArguments*>(p);
        EXPECT_EQ(a.view_cpu_handle.ptr, 0x70u);
        EXPECT_EQ(a.values_uint[3], 12u);
        // One rect was passed although the array has two, so 16 bytes are compared and not
        // sizeof(rects).
        EXPECT_EQ(std::memcmp(b + sizeof(a), rects, sizeof(D3D12_RECT)), 0);
        break;
      }
      case Command::kD3DCopyBufferRegion:
        EXPECT_EQ(static_cast<const L::CopyBufferRegionArguments*>(p)->num_bytes, 5u);
        break;
      case Command::kD3DCopyResource:
        EXPECT_EQ(static_cast<const L::CopyResourceArguments*>(p)->src_resource, Fake<ID3D12Resource>(7));
        break;
      case Command::kCopyTexture:
        EXPECT_EQ(static_cast<const L::CopyTextureArguments*>(p)->src.PlacedFootprint.Offset, 4096u);
        break;
      case Command::kD3DCopyTextureRegion: {
        auto& a = *static_cast<const L::CopyTextureRegionArguments*>(p);
        EXPECT_EQ(a.dst_z, 3u);
        // The source box is optional in D3D12, so a flag travels with it to tell a null box from a
        // real one. The box is listed as left, top, front, right, bottom, back, which makes right
        // 3 in {1, 2, 0, 3, 4, 1}.
        EXPECT_TRUE(a.has_src_box);
        EXPECT_EQ(a.src_box.right, 3u);
        EXPECT_EQ(a.dst.SubresourceIndex, 3u);
        break;
      }
      case Command::kD3DDispatch:
        EXPECT_EQ(static_cast<const L::DispatchArguments*>(p)->z, 6u);
        break;
      case Command::kD3DDrawIndexedInstanced:
        // The base vertex is signed in D3D12, so a negative value shows that the sign survives
        // recording.
        EXPECT_EQ(static_cast<const L::DrawIndexedInstancedArguments*>(p)->base_vertex_location, -10);
        break;
      case Command::kD3DDrawInstanced:
        EXPECT_EQ(static_cast<const L::DrawInstancedArguments*>(p)->start_instance_location, 15u);
        break;
      case Command::kD3DBeginQuery:
      case Command::kD3DEndQuery:
        // Begin and end share one argument struct, and the recorded index, 16 or 17, shows that
        // the two records were not mixed up.
        EXPECT_EQ(static_cast<const L::QueryArguments*>(p)->index, kind == Command::kD3DBeginQuery ? 16u : 17u);
        break;
      case Command::kD3DResolveQueryData:
        EXPECT_EQ(static_cast<const L::ResolveQueryDataArguments*>(p)->aligned_destination_buffer_offset, 20u);
        break;
      case Command::kD3DIASetIndexBuffer:
        EXPECT_EQ(static_cast<const D3D12_INDEX_BUFFER_VIEW*>(p)->SizeInBytes, 600u);
        break;
      case Command::kD3DIASetPrimitiveTopology:
        EXPECT_EQ(*static_cast<const D3D12_PRIMITIVE_TOPOLOGY*>(p), D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
        break;
      case Command::kD3DIASetVertexBuffers:
        EXPECT_EQ(static_cast<const L::SetVertexBuffersArguments*>(p)->start_slot, 3u);
        // The views start 8 bytes into the payload. They contain 64-bit GPU addresses, so that
        // offset keeps them aligned; a change to the size of the leading fields has to be matched
        // here and in the barrier case below.
        EXPECT_EQ(std::memcmp(b + 8, vbvs, sizeof(vbvs)), 0);
        break;
      case Command::kD3DOMSetBlendFactor:
        EXPECT_EQ(std::memcmp(p, color, sizeof(color)), 0);
        break;
      case Command::kD3DOMSetRenderTargets: {
        auto& a = *static_cast<const L::SetRenderTargetsArguments*>(p);
        EXPECT_EQ(a.num_render_target_descriptors, 2);
        EXPECT_EQ(a.render_target_descriptors[1].ptr, 0x20u);
        EXPECT_TRUE(a.depth_stencil);
        EXPECT_EQ(a.depth_stencil_descriptor.ptr, 0x30u);
        break;
      }
      case Command::kD3DOMSetStencilRef:
        EXPECT_EQ(*static_cast<const UINT*>(p), 21u);
        break;
      case Command::kD3DResourceBarrier:
        EXPECT_EQ(std::memcmp(b + 8, &barrier, sizeof(barrier)), 0);
        break;
      case Command::kRSSetScissorRect:
        EXPECT_EQ(static_cast<const D3D12_RECT*>(p)->bottom, 8);
        break;
      case Command::kRSSetViewport:
        EXPECT_EQ(static_cast<const D3D12_VIEWPORT*>(p)->Height, 4.0f);
        break;
      case Command::kD3DSetComputeRoot32BitConstants:
        EXPECT_EQ(static_cast<const L::SetRoot32BitConstantsArguments*>(p)->dest_offset_in_32bit_values, 2u);
        // Three 32-bit constants make the 12 bytes compared. The destination offset of 2 is
        // carried as an argument and does not shift the data inside the payload.
        EXPECT_EQ(std::memcmp(b + sizeof(L::SetRoot32BitConstantsArguments), constants, 12), 0);
        break;
      case Command::kD3DSetGraphicsRoot32BitConstants:
        EXPECT_EQ(static_cast<const L::SetRoot32BitConstantsArguments*>(p)->num_32bit_values_to_set, 1u);
        break;
      case Command::kD3DSetComputeRootConstantBufferView:
      case Command::kD3DSetGraphicsRootConstantBufferView:
      case Command::kD3DSetComputeRootShaderResourceView:
      case Command::kD3DSetGraphicsRootShaderResourceView:
      case Command::kD3DSetComputeRootUnorderedAccessView:
      case Command::kD3DSetGraphicsRootUnorderedAccessView: {
        auto& a = *static_cast<const L::SetRootAddressArguments*>(p);
        // Six kinds share one struct that holds a root index and an address. The expected
        // addresses are listed in recording order, and the conditional chain below picks the
        // entry: a compute shader resource view, for example, gives index 2 and so 0x5555.
        const uint64_t expected[] = {0x1111, 0x2222, 0x5555, 0x6666, 0x7777, 0x8888};
        size_t slot_index = kind == Command::kD3DSetComputeRootConstantBufferView    ? 0
                            : kind == Command::kD3DSetGraphicsRootConstantBufferView ? 1
                            : kind == Command::kD3DSetComputeRootShaderResourceView  ? 2
                            : kind == Command::kD3DSetGraphicsRootShaderResourceView ? 3
                            : kind == Command::kD3DSetComputeRootUnorderedAccessView ? 4
                                                                                      : 5;
        EXPECT_EQ(a.buffer_location, expected[slot_index]);
        break;
      }
      case Command::kD3DSetComputeRootDescriptorTable:
      case Command::kD3DSetGraphicsRootDescriptorTable:
        EXPECT_EQ(static_cast<const L::SetRootDescriptorTableArguments*>(p)->base_descriptor.ptr,
                  kind == Command::kD3DSetComputeRootDescriptorTable ? 0x3333u : 0x4444u);
        break;
      case Command::kD3DSetComputeRootSignature:
      case Command::kD3DSetGraphicsRootSignature:
        // The payload is the interface pointer itself, so p points to a pointer and is
        // dereferenced once to get the recorded value.
        EXPECT_EQ(*static_cast<ID3D12RootSignature* const*>(p),
                  Fake<ID3D12RootSignature>(kind == Command::kD3DSetComputeRootSignature ? 0xA1 : 0xA2));
        break;
      case Command::kD3DSetDescriptorHeaps:
        EXPECT_EQ(static_cast<const L::SetDescriptorHeapsArguments*>(p)->sampler_descriptor_heap, nullptr);
        break;
      case Command::kD3DSetPipelineState:
        EXPECT_EQ(*static_cast<ID3D12PipelineState* const*>(p), Fake<ID3D12PipelineState>(0xC1));
        break;
      case Command::kSetPipelineStateHandle:
        // This needs one more level than the pipeline case above: the payload is a pointer to the
        // caller's pipeline pointer, and just that address is compared.
        EXPECT_EQ(*static_cast<ID3D12PipelineState* const* const*>(p), &slot);
        break;
      case Command::kD3DSetSamplePositions:
        EXPECT_EQ(std::memcmp(b + sizeof(L::SetSamplePositionsArguments), positions, sizeof(positions)), 0);
        break;
      case Command::kPixBeginEvent:
      case Command::kPixSetMarker: {
        const char* text = reinterpret_cast<const char*>(b + sizeof(L::PixTextArguments));
        EXPECT_STREQ(text, kind == Command::kPixBeginEvent ? "frame" : "mark");
        EXPECT_EQ(static_cast<const L::PixTextArguments*>(p)->length, std::strlen(text));
        // The text must be stored with its terminator, while length leaves it out: "frame" has
        // length 5 but needs 6 bytes behind the struct. The check is a lower bound because a
        // record may be padded.
        EXPECT_GE(bytes, sizeof(L::PixTextArguments) + std::strlen(text) + 1);
        break;
      }
      case Command::kPixEndEvent:
        EXPECT_EQ(bytes, 0u);
        break;
    }
  });
  // ASSERT stops here if a kind was skipped or recorded twice, before the loop compares positions.
  // Together the two checks prove that every kind occurs exactly once and in enum order.
  ASSERT_EQ(kinds.size(), D3D12DeferredCommandList::kCommandCount);
  for (uint32_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(uint32_t(kinds[i]), i);
  // Payloads hold pointers and 64-bit addresses that are read in place through casts, so the total
  // must stay a multiple of 8 even after odd-sized data such as the marker text.
  EXPECT_EQ(list.size_bytes() % 8, 0u);
  list.Reset();
  EXPECT_EQ(list.size_bytes(), 0u);
}

using DeferredReplayTest = ziv::test::D3D12DeviceTest;

// Replayed onto a real command list: a clear through the list, a draw recorded before any pipeline (dropped), a
// pipeline slot that is read at replay, markers and an index buffer unbind.
TEST_F(DeferredReplayTest, ReplaysOntoARealCommandList) {
  constexpr UINT kSize = 16;
  // The corners (-1,-1), (-1,1) and (1,-1) cover the lower left half of clip space in green. Clip
  // space has y up and texel rows run down, so the long edge falls on the diagonal x == y of the
  // square target.
  const SolidTriangle triangle = CreateSolidTriangle({-1.0f, -1.0f, -1.0f, 1.0f, 1.0f, -1.0f}, 0.0f, 1.0f, 0.0f, 1.0f);
  ASSERT_TRUE(triangle.pipeline && triangle.vertices);

  const RenderTarget target = CreateRenderTarget(kSize, kSize, DXGI_FORMAT_R8G8B8A8_UNORM);
  ASSERT_NE(target.heap, nullptr);
  const D3D12_CPU_DESCRIPTOR_HANDLE rtv = target.rtv;

  D3D12DeferredCommandList deferred;
  const float red[4] = {1, 0, 0, 1};
  deferred.PixBeginEvent("replay");
  deferred.D3DClearRenderTargetView(rtv, red, 0, nullptr);
  deferred.D3DOMSetRenderTargets(1, &rtv, FALSE, nullptr);
  deferred.RSSetViewport({0, 0, float(kSize), float(kSize), 0, 1});
  deferred.RSSetScissorRect({0, 0, LONG(kSize), LONG(kSize)});
  deferred.D3DSetGraphicsRootSignature(triangle.root_signature.Get());
  deferred.D3DIASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  deferred.D3DIASetVertexBuffers(0, 1, &triangle.vertex_view);
  // A null view is a valid argument and has to be recorded as an unbind. The draws here are not
  // indexed, so they do not need an index buffer.
  deferred.D3DIASetIndexBuffer(nullptr);
  deferred.D3DDrawInstanced(3, 1, 0, 0);  // no pipeline yet: dropped
  ID3D12PipelineState* slot = nullptr;     // still being created when recorded
  // From here on slot must stay alive at the same address until the last Execute, since every
  // replay reads the pipeline through it.
  deferred.SetPipelineStateHandle(&slot);
  deferred.D3DDrawInstanced(3, 1, 0, 0);
  deferred.PixSetMarker("drawn");
  deferred.PixEndEvent();
  // Set after recording but before Execute, so the second draw can only find the pipeline if the
  // replay reads the slot and does not rely on the null it held when recorded.
  slot = triangle.pipeline.Get();  // created before the submission ends
  ComPtr<ID3D12GraphicsCommandList1> list_1;
  // Execute takes this interface next to the base one because sample positions are set through
  // ID3D12GraphicsCommandList1. Both pointers refer to the same command list.
  list->QueryInterface(IID_PPV_ARGS(&list_1));
  deferred.Execute(list.Get(), list_1.Get());
  std::vector<uint32_t> texels = ReadTexture(target.texture.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET);
  for (UINT y = 0; y < kSize; ++y) {
    for (UINT x = 0; x < kSize; ++x) {
      // Centres of diagonal texels lie exactly on the triangle's long edge, where coverage depends
      // on the rasterizer's edge rule, so they are left out. Texels below the diagonal must be
      // green and those above it red. Red is the lowest byte of a word, so opaque red reads as
      // 0xFF0000FF.
      if (x == y) continue;
      ASSERT_EQ(texels[y * kSize + x], x < y ? 0xFF00FF00u : 0xFF0000FFu) << x << "," << y;
    }
  }

  // The same list replayed with the slot empty draws nothing over the clear.
  slot = nullptr;
  // Execute does not consume the records, so the same list can be replayed without recording
  // again. It clears the target once more, which wipes the green left by the first replay.
  deferred.Execute(list.Get(), list_1.Get());
  texels = ReadTexture(target.texture.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET);
  // Index 15 * 16 = 240 is the lower left texel, which was green after the first replay. Red here
  // shows that neither draw ran.
  EXPECT_EQ(texels[(kSize - 1) * kSize], 0xFF0000FFu);
}


// Every kind of command recorded once (or more) and replayed onto a real list, under the validation layer: copies,
// a clear of a UAV, a compute dispatch through root views, a depth clear copied out, a draw counted by an occlusion
// query, and the root arguments of both pipelines; the data each leaves is read back.
TEST_F(DeferredReplayTest, EveryKindReplaysOntoARealCommandList) {
  constexpr UINT kSize = 16, kWords = 64, kAddend = 7;
  constexpr D3D12_RESOURCE_FLAGS kUav = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  std::vector<uint32_t> source_words(kWords);
  // Gives 1, 4, 7 and so on up to 190. All values differ and none is zero, so a shifted, partial
  // or missing copy shows up in the comparison.
  for (uint32_t i = 0; i < kWords; ++i) source_words[i] = i * 3 + 1;
  const FilledBuffer source =
      CreateFilledBuffer(source_words.data(), kWords * 4, D3D12_RESOURCE_STATE_COPY_SOURCE);
  auto buffer = [&](UINT64 size, D3D12_RESOURCE_STATES state, D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE) {
    return CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, size, state, flags);
  };
  ComPtr<ID3D12Resource> copied = buffer(kWords * 4, D3D12_RESOURCE_STATE_COPY_DEST);
  ComPtr<ID3D12Resource> copied_whole = buffer(kWords * 4, D3D12_RESOURCE_STATE_COPY_DEST);
  ComPtr<ID3D12Resource> computed = buffer(kWords * 4, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, kUav);
  ComPtr<ID3D12Resource> cleared = buffer(kWords * 4, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, kUav);
  // Buffer footprints need a row pitch that is a multiple of 256 bytes. A row of 16 four-byte
  // texels uses 64 of them, so 16 rows take 4096 bytes and start 64 words apart.
  ComPtr<ID3D12Resource> color_out = buffer(256 * kSize, D3D12_RESOURCE_STATE_COPY_DEST);
  ComPtr<ID3D12Resource> depth_out = buffer(256 * kSize, D3D12_RESOURCE_STATE_COPY_DEST);
  // Holds one occlusion result, which D3D12 writes as a 64-bit count.
  ComPtr<ID3D12Resource> query_out = buffer(8, D3D12_RESOURCE_STATE_COPY_DEST);
  const uint32_t constant_words[64] = {};
  ComPtr<ID3D12Resource> constants = CreateUploadBuffer(constant_words, sizeof(constant_words));
  ASSERT_TRUE(source.Get() && copied && copied_whole && computed && cleared && color_out && depth_out && query_out &&
              constants);

  // Root views and constants for both pipelines; the copy shader reads t0 and writes u0.
  D3D12_DESCRIPTOR_RANGE range = {D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 1, 0, 0};
  // Zeroed descriptors mean register 0, space 0 and visibility to all stages, so the first two
  // parameters become t0 and u0 without further setup.
  D3D12_ROOT_PARAMETER parameters[5] = {};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_SRV;
  parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_UAV;
  parameters[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  // The single constant takes b0, so the constant buffer view below moves to b1. The descriptor
  // range likewise starts at u1 because the root view already has u0.
  parameters[2].Constants = {0, 0, 1};
  parameters[3].ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
  parameters[3].Descriptor = {1, 0};
  parameters[4].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[4].DescriptorTable = {1, &range};
  // One layout serves both sides, so parameter indices 0 to 4 mean the same for compute and
  // graphics. It does not allow an input layout; the draws below switch to the triangle's own
  // signature first.
  const D3D12_ROOT_SIGNATURE_DESC root_desc = {5, parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  const std::vector<uint8_t> copy_code = ziv::test::dxbc::RawCopyCS(kAddend);
  std::vector<uint32_t> copy_words(copy_code.size() / 4);
  std::memcpy(copy_words.data(), copy_code.data(), copy_words.size() * 4);
  // Detach gives up the pointer without releasing the reference; from here on the signature is
  // reached through compute.root_signature.
  const ComputePipeline compute = CreateComputePipeline(CreateRootSignature(root_desc).Detach(), copy_words);
  ComPtr<ID3D12RootSignature> graphics_root = CreateRootSignature(root_desc);
  ASSERT_TRUE(compute && graphics_root);

  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 2,
                                          D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  ComPtr<ID3D12DescriptorHeap> views, cpu_views, dsv_heap;
  ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&views)), S_OK);
  // The same two views are also made in a heap that is not shader visible. Clearing a UAV takes a
  // GPU handle from the bound shader-visible heap and a CPU handle from a heap that shaders cannot
  // see.
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
  ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&cpu_views)), S_OK);
  D3D12_UNORDERED_ACCESS_VIEW_DESC uav_desc = {};
  uav_desc.Format = DXGI_FORMAT_R32_UINT;
  uav_desc.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  uav_desc.Buffer.NumElements = kWords;
  constexpr auto kViewHeap = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  for (ID3D12DescriptorHeap* heap : {views.Get(), cpu_views.Get()}) {
    // Slot 0 views the buffer that is cleared and slot 1 the one the shader writes, in both heaps.
    // The handles used in the recording rely on this numbering.
    device->CreateUnorderedAccessView(cleared.Get(), nullptr, &uav_desc, Cpu(heap, kViewHeap, 0));
    device->CreateUnorderedAccessView(computed.Get(), nullptr, &uav_desc, Cpu(heap, kViewHeap, 1));
  }
  D3D12_CLEAR_VALUE depth_clear = {DXGI_FORMAT_D32_FLOAT, {}};
  // Assigned separately because brace initialization of the union reaches its first member, the
  // color. This 1.0 is the clear value named at creation; the recorded clear writes 0.25, so the
  // readback cannot mistake one for the other.
  depth_clear.DepthStencil = {1.0f, 0};
  ComPtr<ID3D12Resource> depth = CreateTexture(kSize, kSize, DXGI_FORMAT_D32_FLOAT,
                                               D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL,
                                               D3D12_RESOURCE_STATE_DEPTH_WRITE, &depth_clear);
  heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_DSV, 1, D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
  ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&dsv_heap)), S_OK);
  const D3D12_CPU_DESCRIPTOR_HANDLE dsv = Cpu(dsv_heap.Get(), D3D12_DESCRIPTOR_HEAP_TYPE_DSV, 0);
  device->CreateDepthStencilView(depth.Get(), nullptr, dsv);
  D3D12_QUERY_HEAP_DESC query_desc = {D3D12_QUERY_HEAP_TYPE_OCCLUSION, 1, 0};
  ComPtr<ID3D12QueryHeap> queries;
  ASSERT_EQ(device->CreateQueryHeap(&query_desc, IID_PPV_ARGS(&queries)), S_OK);

  const SolidTriangle triangle = CreateSolidTriangle({-1.0f, -1.0f, -1.0f, 1.0f, 1.0f, -1.0f}, 0.0f, 1.0f, 0.0f, 1.0f);
  const RenderTarget target = CreateRenderTarget(kSize, kSize, DXGI_FORMAT_R8G8B8A8_UNORM);
  const uint16_t indices[3] = {0, 1, 2};
  ComPtr<ID3D12Resource> index_buffer = CreateUploadBuffer(indices, sizeof(indices));
  ASSERT_TRUE(triangle.pipeline && target.heap && depth && index_buffer);
  const D3D12_INDEX_BUFFER_VIEW index_view = {index_buffer->GetGPUVirtualAddress(), sizeof(indices),
                                              DXGI_FORMAT_R16_UINT};
  // Finishes anything already on the command list before the replay is recorded onto it.
  ExecuteAndWait();

  auto transition = [](ID3D12Resource* resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
    return CD3DX12_RESOURCE_BARRIER::Transition(resource, before, after);
  };
  auto footprint = [&](ID3D12Resource* out, DXGI_FORMAT format) {
    D3D12_TEXTURE_COPY_LOCATION location = {out, D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    // Offset 0, a 16 by 16 by 1 extent and the 256-byte row pitch that the output buffers were
    // sized for.
    location.PlacedFootprint = {0, {format, kSize, kSize, 1, 256}};
    return location;
  };

  D3D12DeferredCommandList deferred;
  deferred.PixBeginEvent("every kind");
  // Copies: a region, then the whole buffer.
  deferred.D3DCopyBufferRegion(copied.Get(), 0, source.Get(), 0, kWords * 4);
  // The first copy's destination becomes the source of the second, and the source buffer becomes
  // readable by the compute shader. Both transitions must be recorded before the commands that
  // depend on them.
  D3D12_RESOURCE_BARRIER barriers[2] = {
      transition(copied.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COPY_SOURCE),
      transition(source.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE)};
  deferred.D3DResourceBarrier(2, barriers);
  // Copies from copied, not from source, so comparing copied_whole with the source words later
  // checks both copies at once.
  deferred.D3DCopyResource(copied_whole.Get(), copied.Get());
  // A dispatch copying the source plus the addend, with every compute root argument set.
  deferred.D3DSetDescriptorHeaps(views.Get(), nullptr);
  const UINT clear_values[4] = {0xA5A5A5A5u, 0, 0, 0};
  // The descriptor heap has to be bound before this clear and before the descriptor table below.
  // Both handles name slot 0 of their heaps. The view has one channel, so just the first clear
  // value lands in the buffer.
  deferred.D3DClearUnorderedAccessViewUint(Gpu(views.Get(), 0), Cpu(cpu_views.Get(), kViewHeap, 0), cleared.Get(),
                                           clear_values, 0, nullptr);
  // Set before the root arguments, because binding a different root signature invalidates
  // arguments that were set earlier.
  deferred.D3DSetComputeRootSignature(compute.root_signature.Get());
  deferred.D3DSetComputeRootShaderResourceView(0, source.Get()->GetGPUVirtualAddress());
  deferred.D3DSetComputeRootUnorderedAccessView(1, computed->GetGPUVirtualAddress());
  const uint32_t one = 1;
  deferred.D3DSetComputeRoot32BitConstants(2, 1, &one, 0);
  deferred.D3DSetComputeRootConstantBufferView(3, constants->GetGPUVirtualAddress());
  deferred.D3DSetComputeRootDescriptorTable(4, Gpu(views.Get(), 1));
  deferred.D3DSetPipelineState(compute.pipeline.Get());
  // A single group covers the whole buffer: the check at the end expects all 64 words to be
  // written.
  deferred.D3DDispatch(1, 1, 1);
  // The graphics root arguments, then the triangle's own signature.
  deferred.D3DSetGraphicsRootSignature(graphics_root.Get());
  deferred.D3DSetGraphicsRootShaderResourceView(0, source.Get()->GetGPUVirtualAddress());
  deferred.D3DSetGraphicsRootUnorderedAccessView(1, computed->GetGPUVirtualAddress());
  deferred.D3DSetGraphicsRoot32BitConstants(2, 1, &one, 0);
  deferred.D3DSetGraphicsRootConstantBufferView(3, constants->GetGPUVirtualAddress());
  deferred.D3DSetGraphicsRootDescriptorTable(4, Gpu(views.Get(), 1));
  // A depth clear, copied out.
  deferred.D3DClearDepthStencilView(dsv, D3D12_CLEAR_FLAG_DEPTH, 0.25f, 0, 0, nullptr);
  // The barriers array is overwritten while earlier records are still waiting for replay. This
  // works because the record holds a copy of the barriers and not a pointer to this array.
  barriers[0] = transition(depth.Get(), D3D12_RESOURCE_STATE_DEPTH_WRITE, D3D12_RESOURCE_STATE_COPY_SOURCE);
  deferred.D3DResourceBarrier(1, barriers);
  const D3D12_TEXTURE_COPY_LOCATION depth_source = {depth.Get(), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
  // The depth plane is copied as a typeless 32-bit format, so the buffer receives the raw bits of
  // the float. A value of 0.25 reads back as 0x3E800000.
  const D3D12_TEXTURE_COPY_LOCATION depth_dest = footprint(depth_out.Get(), DXGI_FORMAT_R32_TYPELESS);
  deferred.D3DCopyTextureRegion(&depth_dest, 0, 0, 0, &depth_source, nullptr);
  // The triangle, drawn indexed under an occlusion query and once more plainly.
  const float red[4] = {1, 0, 0, 1}, blend[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  deferred.D3DClearRenderTargetView(target.rtv, red, 0, nullptr);
  // No depth view is bound: the depth texture is in the copy source state at this point and could
  // not serve as a depth target.
  deferred.D3DOMSetRenderTargets(1, &target.rtv, FALSE, nullptr);
  deferred.RSSetViewport({0, 0, float(kSize), float(kSize), 0, 1});
  deferred.RSSetScissorRect({0, 0, LONG(kSize), LONG(kSize)});
  deferred.D3DOMSetBlendFactor(blend);
  deferred.D3DOMSetStencilRef(3);
  // Positions are offsets from the pixel centre in sixteenths of a pixel, so {0, 0} is the usual
  // place for a single sample and coverage does not change.
  const D3D12_SAMPLE_POSITION center = {0, 0};
  deferred.D3DSetSamplePositions(1, 1, &center);
  deferred.D3DSetGraphicsRootSignature(triangle.root_signature.Get());
  deferred.D3DIASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  deferred.D3DIASetVertexBuffers(0, 1, &triangle.vertex_view);
  deferred.D3DIASetIndexBuffer(&index_view);
  ID3D12PipelineState* slot = triangle.pipeline.Get();
  deferred.SetPipelineStateHandle(&slot);
  // Just the indexed draw lies between begin and end. The plain draw after the query covers the
  // same texels but must not add to the count.
  deferred.D3DBeginQuery(queries.Get(), D3D12_QUERY_TYPE_OCCLUSION, 0);
  deferred.D3DDrawIndexedInstanced(3, 1, 0, 0, 0);
  deferred.D3DEndQuery(queries.Get(), D3D12_QUERY_TYPE_OCCLUSION, 0);
  deferred.D3DDrawInstanced(3, 1, 0, 0);
  deferred.D3DResolveQueryData(queries.Get(), D3D12_QUERY_TYPE_OCCLUSION, 0, 1, query_out.Get(), 0);
  deferred.PixSetMarker("drawn");
  barriers[0] = transition(target.texture.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COPY_SOURCE);
  deferred.D3DResourceBarrier(1, barriers);
  const D3D12_TEXTURE_COPY_LOCATION color_source = {target.texture.Get(), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX,
                                                    {}};
  deferred.CopyTexture(footprint(color_out.Get(), DXGI_FORMAT_R8G8B8A8_UNORM), color_source);
  // Returns the color and depth textures to the states they had before the replay.
  barriers[0] = transition(target.texture.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_RENDER_TARGET);
  barriers[1] = transition(depth.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_DEPTH_WRITE);
  deferred.D3DResourceBarrier(2, barriers);
  deferred.PixEndEvent();

  std::vector<uint32_t> kinds_seen(D3D12DeferredCommandList::kCommandCount);
  deferred.ForEachCommand([&](Command kind, const void*, size_t) { ++kinds_seen[uint32_t(kind)]; });
  // Repeats are fine here, unlike in the round-trip test, but no kind may be missing. A kind added
  // to the enum fails this check until the recording above uses it.
  for (uint32_t kind = 0; kind < kinds_seen.size(); ++kind) EXPECT_GT(kinds_seen[kind], 0u) << "kind " << kind;

  ComPtr<ID3D12GraphicsCommandList1> list_1;
  ASSERT_EQ(list->QueryInterface(IID_PPV_ARGS(&list_1)), S_OK);
  // Puts the commands on the list without running them; the ExecuteAndWait that follows does that.
  // The resources, heaps and slot recorded above have to live until then.
  deferred.Execute(list.Get(), list_1.Get());
  ExecuteAndWait();

  // Reads a buffer back as 32-bit words. The state passed in must be the one the recorded commands
  // left the buffer in: copied_whole was never moved out of COPY_DEST, for example.
  auto words = [&](ID3D12Resource* resource, D3D12_RESOURCE_STATES state) {
    std::vector<uint8_t> bytes = ReadBuffer(resource, state);
    std::vector<uint32_t> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  };
  const std::vector<uint32_t> whole = words(copied_whole.Get(), D3D12_RESOURCE_STATE_COPY_DEST);
  const std::vector<uint32_t> computed_words = words(computed.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  const std::vector<uint32_t> cleared_words = words(cleared.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  for (uint32_t i = 0; i < kWords; ++i) {
    EXPECT_EQ(whole[i], source_words[i]) << i;
    // The shader adds 7 to each source word, so the first result is 8 and the last 197. A buffer
    // that was merely copied would not pass.
    EXPECT_EQ(computed_words[i], source_words[i] + kAddend) << i;
    EXPECT_EQ(cleared_words[i], 0xA5A5A5A5u) << i;
  }
  const std::vector<uint32_t> depth_words = words(depth_out.Get(), D3D12_RESOURCE_STATE_COPY_DEST);
  EXPECT_EQ(depth_words[0], 0x3E800000u);  // 0.25
  // Checks the last texel too: row 15 starts at word 960, and column 15 makes it 975. A wrong row
  // pitch would show here but not in word 0.
  EXPECT_EQ(depth_words[(kSize - 1) * 64 + kSize - 1], 0x3E800000u);
  const std::vector<uint32_t> color = words(color_out.Get(), D3D12_RESOURCE_STATE_COPY_DEST);
  EXPECT_EQ(color[(kSize - 1) * 64], 0xFF00FF00u);  // inside the triangle
  EXPECT_EQ(color[kSize - 1], 0xFF0000FFu);         // the clear
  std::vector<uint8_t> samples = ReadBuffer(query_out.Get(), D3D12_RESOURCE_STATE_COPY_DEST);
  uint64_t passed = 0;
  std::memcpy(&passed, samples.data(), 8);
  // Texels strictly below the diagonal number 16 * 15 / 2 = 120, and the 16 on it may or may not
  // count, which gives at most 136. If the second draw were counted as well, the result would be
  // at least 240.
  EXPECT_GE(passed, uint64_t(kSize * (kSize - 1) / 2));
  EXPECT_LE(passed, uint64_t(kSize * (kSize + 1) / 2));
}
}  // namespace
