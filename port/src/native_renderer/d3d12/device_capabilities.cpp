/*
 * Queries a device for its adapter, raytracing tier and shader model. SupportsDxr11 turns the
 * answers into one yes or no and stops at the first failure, while LogDeviceCapabilities carries
 * on past failures and writes each result to the log. The adapter's name passes through
 * Utf16ToUtf8 on its way there.
 */
#include "native_renderer/d3d12/device_capabilities.h"

#include <cwchar>
#include <string>

#include "base/logging.h"
#include "d3d12/dxgi.h"

namespace aerolith::graphics::d3d12 {
namespace {

using Microsoft::WRL::ComPtr;

constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057);

uint32_t Hex(HRESULT hr) { return static_cast<uint32_t>(hr); }

}  // namespace

std::string Utf16ToUtf8(const WCHAR* text, size_t capacity) {
  std::string out;
  for (size_t i = 0; i < capacity && text[i]; ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    // A high surrogate is joined with the unit after it, if that lies within capacity: D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < capacity) {
      const uint32_t low = static_cast<uint32_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else {
        // The index stays on the high surrogate here, so the unit that failed to pair is decoded
        // by itself in the next round and not lost.
        c = 0xFFFD;
      }
    } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      // Reached by a low surrogate without a partner, a high surrogate in the last unit, or a
      // value past the Unicode range; each becomes one replacement character.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool SupportsDxr11(ID3D12Device* device) {
  if (!device) return false;
  D3D12_FEATURE_DATA_D3D12_OPTIONS5 options5 = {};
  if (FAILED(device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS5, &options5, sizeof(options5))) ||
      options5.RaytracingTier < D3D12_RAYTRACING_TIER_1_1) {
    return false;
  }
  ComPtr<ID3D12Device5> device5;
  if (FAILED(device->QueryInterface(IID_PPV_ARGS(&device5))) || !device5) return false;
  device5.Reset();
  // The field is both input and output: it carries the highest model asked about, and the runtime
  // lowers it to what the device supports. A runtime that doesn't know 6.5 fails the call, which
  // also counts as no support.
  D3D12_FEATURE_DATA_SHADER_MODEL model = {D3D_SHADER_MODEL_6_5};
  return SUCCEEDED(device->CheckFeatureSupport(D3D12_FEATURE_SHADER_MODEL, &model, sizeof(model))) &&
         model.HighestShaderModel > D3D_SHADER_MODEL_6_4;
}

void LogDeviceCapabilities(ID3D12Device* device) {
  if (!device) {
    ZIV_WARN(ziv::log::core(), "native D3D12 capabilities: device unavailable");
    return;
  }

  LUID luid = {};
  device->GetAdapterLuid(&luid);
  std::string name = "unknown";
  DXGI_ADAPTER_DESC1 desc = {};
  ComPtr<IDXGIFactory4> factory;
  ComPtr<IDXGIAdapter1> adapter;
  HRESULT query_hr = CreateDXGIFactory1(IID_PPV_ARGS(&factory));
  if (SUCCEEDED(query_hr)) query_hr = factory->EnumAdapterByLuid(luid, IID_PPV_ARGS(&adapter));
  if (SUCCEEDED(query_hr)) {
    query_hr = adapter->GetDesc1(&desc);
    if (SUCCEEDED(query_hr)) {
      name = Utf16ToUtf8(desc.Description, sizeof(desc.Description) / sizeof(desc.Description[0]));
    } else {
      // Clears whatever the failed call may have left, so the log line shows zeros for vendor,
      // device and memory beside the name "unknown".
      desc = {};
    }
  }
  ZIV_INFO(ziv::log::core(),
           "native D3D12 adapter: name={} luid={:08X}{:08X} vendor={:04X} device={:04X} dedicated_mb={} "
           "query_hr={:08X}",
           name, static_cast<uint32_t>(luid.HighPart), luid.LowPart, desc.VendorId, desc.DeviceId,
           uint64_t(desc.DedicatedVideoMemory) >> 20, Hex(query_hr));

  D3D12_FEATURE_DATA_D3D12_OPTIONS5 options5 = {};
  const HRESULT options5_hr = device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS5, &options5, sizeof(options5));
  // Tier 0 stands for both a failed query and a device without raytracing; options5_hr in the log
  // line tells them apart.
  const int tier = SUCCEEDED(options5_hr) ? int(options5.RaytracingTier) : 0;
  ComPtr<ID3D12Device5> device5;
  const HRESULT device5_hr = device->QueryInterface(IID_PPV_ARGS(&device5));
  // A runtime answers E_INVALIDARG for a shader model newer than it knows: ask from 6.9 down.
  HRESULT shader_hr = kInvalidArg;
  uint32_t shader_model = 0;
  // A runtime that knows models up to 6.6 rejects 0x69, 0x68 and 0x67, then answers for 0x66. If
  // all values down to 0x60 are rejected, the log shows model 0.0 with E_INVALIDARG.
  for (uint32_t asked = 0x69; asked >= 0x60; --asked) {
    D3D12_FEATURE_DATA_SHADER_MODEL model = {D3D_SHADER_MODEL(asked)};
    const HRESULT hr = device->CheckFeatureSupport(D3D12_FEATURE_SHADER_MODEL, &model, sizeof(model));
    // Only this error moves on to an older model; any other result, success or failure, is final
    // and gets logged.
    if (hr == kInvalidArg) continue;
    shader_hr = hr;
    shader_model = SUCCEEDED(hr) ? uint32_t(model.HighestShaderModel) : 0;
    break;
  }
  ZIV_INFO(ziv::log::core(),
           "native D3D12 capabilities: options5_hr={:08X} raytracing_tier={} device5_hr={:08X} shader_model={}.{} "
           "shader_hr={:08X} shader_query_ceiling=6.9",
           Hex(options5_hr), tier, Hex(device5_hr), shader_model >> 4, shader_model & 0xF, Hex(shader_hr));
  ZIV_INFO(ziv::log::core(),
           "native feature integration: RT/DLSS availability will be reported by the renderer after initialization");
}

}  // namespace aerolith::graphics::d3d12
