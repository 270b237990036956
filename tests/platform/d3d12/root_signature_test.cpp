// The root-signature exports of vkd3d-utils, called through the directx headers' declarations: a 1.0 and a 1.1
// description survive serialisation, deserialisation and device creation.
#include "d3d12_test_device.h"

namespace {

using ziv::test::ComPtr;
using RootSignatureTest = ziv::test::D3D12DeviceTest;

// Serialises a description, reads it back through the deserialiser and then lets the device build
// a root signature from the same bytes. The counts and registers are mostly distinct, so that
// exchanged fields would show in the values read back.
TEST_F(RootSignatureTest, Version10RoundTripsAndCreates) {
  // The fields are type, descriptor count, base register, register space and table offset: the
  // first range holds 3 SRVs from register 1, the second 1 UAV at register 0. APPEND places a
  // range directly after the one before it, here at offsets 0 and 3.
  D3D12_DESCRIPTOR_RANGE ranges[2] = {
      {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 3, 1, 0, D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND},
      {D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 0, 0, D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND},
  };
  D3D12_ROOT_PARAMETER parameters[2] = {};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  // Shader register 0, space 0 and five 32-bit values; the five is checked after the round trip.
  parameters[0].Constants = {0, 0, 5};
  parameters[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  // The table stores a pointer to the ranges, not a copy, so the array must live until
  // serialisation is done. The same holds for the parameters and the sampler in desc.
  parameters[1].DescriptorTable = {2, ranges};
  parameters[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  D3D12_STATIC_SAMPLER_DESC sampler = {};
  sampler.Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
  sampler.AddressU = sampler.AddressV = sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  sampler.MaxAnisotropy = 1;
  sampler.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
  sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  D3D12_ROOT_SIGNATURE_DESC desc = {2, parameters, 1, &sampler, D3D12_ROOT_SIGNATURE_FLAG_NONE};

  ComPtr<ID3DBlob> blob, error;
  ASSERT_EQ(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &error), S_OK);
  ASSERT_GT(blob->GetBufferSize(), 0u);

  ComPtr<ID3D12RootSignatureDeserializer> deserializer;
  ASSERT_EQ(D3D12CreateRootSignatureDeserializer(blob->GetBufferPointer(), blob->GetBufferSize(),
                                                 IID_PPV_ARGS(&deserializer)),
            S_OK);
  // The description and the arrays it points to belong to the deserialiser, so deserializer must
  // stay alive while read is used.
  const D3D12_ROOT_SIGNATURE_DESC* read = deserializer->GetRootSignatureDesc();
  // The counts are asserted, not merely expected, because the lines after them index the arrays
  // and would read out of bounds if an array were shorter.
  ASSERT_EQ(read->NumParameters, 2u);
  EXPECT_EQ(read->pParameters[0].Constants.Num32BitValues, 5u);
  ASSERT_EQ(read->pParameters[1].DescriptorTable.NumDescriptorRanges, 2u);
  EXPECT_EQ(read->pParameters[1].DescriptorTable.pDescriptorRanges[0].NumDescriptors, 3u);
  EXPECT_EQ(read->pParameters[1].DescriptorTable.pDescriptorRanges[0].BaseShaderRegister, 1u);
  EXPECT_EQ(read->pParameters[1].ShaderVisibility, D3D12_SHADER_VISIBILITY_PIXEL);
  ASSERT_EQ(read->NumStaticSamplers, 1u);
  EXPECT_EQ(read->pStaticSamplers[0].Filter, D3D12_FILTER_MIN_MAG_MIP_LINEAR);

  ComPtr<ID3D12RootSignature> root_signature;
  EXPECT_EQ(
      device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_PPV_ARGS(&root_signature)),
      S_OK);
}

// Takes the same route as the 1.0 test through the versioned calls, and looks at what could get
// lost on the way: the range flags, the register space and the flags of the signature itself.
TEST_F(RootSignatureTest, Version11RoundTripsItsFlags) {
  // In the 1.1 range the flags stand before the table offset, unlike the 1.0 layout, which has no
  // flags. This one holds 2 CBVs from register 4 in space 1, at offset 0.
  D3D12_DESCRIPTOR_RANGE1 range = {D3D12_DESCRIPTOR_RANGE_TYPE_CBV,         2, 4, 1,
                                   D3D12_DESCRIPTOR_RANGE_FLAG_DATA_STATIC, 0};
  D3D12_ROOT_PARAMETER1 parameter = {};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameter.DescriptorTable = {1, &range};
  D3D12_VERSIONED_ROOT_SIGNATURE_DESC desc = {};
  // Version tells which member of the union is valid, so it must agree with the Desc_1_1 filled in
  // next.
  desc.Version = D3D_ROOT_SIGNATURE_VERSION_1_1;
  desc.Desc_1_1 = {1, &parameter, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT};
  ComPtr<ID3DBlob> blob, error;
  ASSERT_EQ(D3D12SerializeVersionedRootSignature(&desc, &blob, &error), S_OK);

  ComPtr<ID3D12VersionedRootSignatureDeserializer> deserializer;
  ASSERT_EQ(D3D12CreateVersionedRootSignatureDeserializer(blob->GetBufferPointer(), blob->GetBufferSize(),
                                                          IID_PPV_ARGS(&deserializer)),
            S_OK);
  const D3D12_VERSIONED_ROOT_SIGNATURE_DESC* read = nullptr;
  // read points into the deserialiser's own storage; the caller does not free it.
  ASSERT_EQ(deserializer->GetRootSignatureDescAtVersion(D3D_ROOT_SIGNATURE_VERSION_1_1, &read), S_OK);
  ASSERT_EQ(read->Desc_1_1.NumParameters, 1u);
  const D3D12_DESCRIPTOR_RANGE1& got = read->Desc_1_1.pParameters[0].DescriptorTable.pDescriptorRanges[0];
  // DATA_STATIC has no counterpart in a 1.0 range, so a passage through the older form would lose
  // it.
  EXPECT_EQ(got.Flags, D3D12_DESCRIPTOR_RANGE_FLAG_DATA_STATIC);
  EXPECT_EQ(got.RegisterSpace, 1u);
  EXPECT_EQ(read->Desc_1_1.Flags, D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT);

  ComPtr<ID3D12RootSignature> root_signature;
  EXPECT_EQ(
      device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_PPV_ARGS(&root_signature)),
      S_OK);
}

// A descriptor count of UINT_MAX marks the range as unbounded. Serialisation is asserted to
// succeed, so the failure expected at the end can only come from the device.
TEST_F(RootSignatureTest, AnUnboundedRangeIsRefusedByTheDevice) {
  // No bindless here: vkd3d 1.2 does not implement unbounded descriptor ranges.
  D3D12_DESCRIPTOR_RANGE range = {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, UINT_MAX, 0, 0, 0};
  D3D12_ROOT_PARAMETER parameter = {};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameter.DescriptorTable = {1, &range};
  D3D12_ROOT_SIGNATURE_DESC desc = {1, &parameter, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ComPtr<ID3DBlob> blob, error;
  ASSERT_EQ(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &error), S_OK);
  ComPtr<ID3D12RootSignature> root_signature;
  // Any failure code will do; the test does not depend on which one the device picks.
  EXPECT_TRUE(FAILED(
      device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_PPV_ARGS(&root_signature))));
}

}  // namespace
