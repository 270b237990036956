// A scripted NGX runtime: every call is recorded with its arguments, results come from the script, Init can be
// held back on a latch, and the log callback is fed the script's messages. Evaluate records on the caller's list
// a compute pass that writes a bilinear upscale of "Color" into "Output", so that what is presented is real.
#include "d3d12/prelude.h"
#include "fake_ngx.h"

#include <dlfcn.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dxbc_builder.h"

using Microsoft::WRL::ComPtr;

namespace aerolith::ngx {
// Integers and resources set by name, read back by NVSDK_NGX_Parameter_GetI and EvaluateFeature.
// Values set through SetUI and SetF only reach the call record, so GetI answers 0xBAD00005 for a
// name that was set only that way.
struct Parameter {
  std::map<std::string, int32_t> ints;
  // Plain pointers without a reference: the caller keeps each texture alive until the evaluation
  // that reads it. A null may be stored and counts as missing there.
  std::map<std::string, ID3D12Resource*> resources;
};
// The upscale pass, made at the first evaluation for that output size and kept as long as the feature (the GPU
// may still run it after the call).
struct Handle {
  int feature;
  ComPtr<ID3D12RootSignature> root_signature;
  ComPtr<ID3D12PipelineState> pipeline;
  ComPtr<ID3D12DescriptorHeap> views;
  // The output size the pipeline was built for, compared at each evaluation; zero until the first
  // pass is complete.
  uint32_t width = 0, height = 0;
};
}  // namespace aerolith::ngx

using aerolith::ngx::Handle;
using aerolith::ngx::Parameter;
using LogCallback = void (*)(const char*, int, int);

namespace {
// Guards the script, the latch, the call list and the joined text, since Init may run on a thread
// other than the test's.
std::mutex g_mutex;
std::condition_variable g_released;
// The latch Init waits on. It starts open, so an Init without any script does not block.
bool g_open = true;
FakeNgxScript g_script = {1, 1, 1, 1, 0, {}, 1};
std::vector<std::string> g_calls;
std::string g_text;

// Takes g_mutex itself, and std::mutex is not recursive: call it before locking, as the entry
// points below do.
void Record(std::string text) {
  std::lock_guard lock(g_mutex);
  g_calls.push_back(std::move(text));
}
// A hash of the thread id, good only for comparing whether two calls came from the same thread.
uint64_t ThreadNumber() { return std::hash<std::thread::id>()(std::this_thread::get_id()); }
}  // namespace

extern "C" {

// Sets the results for the calls that follow and empties the record. The struct is copied but its
// message strings are not, so they must outlive Init. Opening the latch here does not notify an
// Init that is already waiting; FakeNgx_ReleaseInit does.
void FakeNgx_Script(const FakeNgxScript* script) {
  std::lock_guard lock(g_mutex);
  g_script = *script;
  g_open = !script->block_init;
  g_calls.clear();
}

// The latch stays open afterwards, so later Inits pass too until a script with block_init closes
// it.
void FakeNgx_ReleaseInit() {
  std::lock_guard lock(g_mutex);
  g_open = true;
  g_released.notify_all();
}

// Joined into a global so that the pointer outlives the lock. Each call ends in a newline, and no
// calls give an empty string.
const char* FakeNgx_Calls() {
  std::lock_guard lock(g_mutex);
  g_text.clear();
  for (const std::string& c : g_calls) g_text += c + "\n";
  return g_text.c_str();
}

}  // extern "C"

namespace {

// 8 x 8 threads; thread (x, y) below (width, height) stores the linear sample of t0 at the centre of output pixel
// (x, y) into u0: the bilinear upscale with clamped edges.
std::vector<uint8_t> UpscaleShader(uint32_t width, uint32_t height) {
  using namespace ziv::test::dxbc;
  const RegisterType kSampler = RegisterType(6);
  constexpr uint32_t kTexture2D = 3 << 11, kFloat4 = 0x5555, kTestNonZero = 1 << 18;
  Program p(Stage::kCompute);
  // The three declarations use t0, s0 and u0, the registers that the root signature in UpscalePass
  // binds.
  p.Op(Opcode(88 | kTexture2D), {Operand{{detail::OperandToken(0, 0, 0, kResource, 1), 0}}}, {kFloat4});
  p.Op(Opcode(90), {Operand{{detail::OperandToken(0, 0, 0, kSampler, 1), 0}}});
  p.Op(Opcode(156 | kTexture2D), {Operand{{detail::OperandToken(0, 0, 0, kUav, 1), 0}}}, {kFloat4});
  p.DclInput(kThreadId, 0, 0x3).DclTemps(2).DclThreadGroup(8, 8, 1);
  // Dispatch rounds up to whole groups, so some threads lie outside the output. For a width of 853
  // there are 107 groups, that is 856 threads, and x = 853 to 855 must store nothing.
  p.Op(Opcode(79), {Dst(kTemp, 0, 0x3), Src(kThreadId, 0, {0, 1, 0, 0}),
                    Operand{{detail::OperandToken(2, 0, 0, kImmediate32, 0), width, height, 0, 0}}});  // ult
  p.Op(Opcode(1), {Dst(kTemp, 0, 0x1), Scalar(kTemp, 0, 0), Scalar(kTemp, 0, 1)});                       // and
  p.Op(Opcode(31 | kTestNonZero), {Scalar(kTemp, 0, 0)});                                                 // if_nz
  // The condition in r0 has been consumed by the branch, so the register is reused for the
  // coordinates.
  p.Op(Opcode(86), {Dst(kTemp, 0, 0x3), Src(kThreadId, 0, {0, 1, 0, 0})});                                // utof
  // Pixel centre in texture coordinates: x / width + 0.5 / width. For a width of 4, x = 0 gives
  // 0.125 and x = 3 gives 0.875. The size is baked in as immediates, which is why another output
  // size needs another pipeline.
  p.Op(Opcode(50), {Dst(kTemp, 0, 0x3), Src(kTemp, 0, {0, 1, 0, 0}),
                    Imm(1.0f / float(width), 1.0f / float(height), 0.0f, 0.0f),
                    Imm(0.5f / float(width), 0.5f / float(height), 0.0f, 0.0f)});                         // mad
  // The level is given explicitly as 0 because a compute shader of this kind has no derivatives to
  // choose one from.
  p.Op(Opcode(72), {Dst(kTemp, 1), Src(kTemp, 0, {0, 1, 0, 0}), Src(kResource, 0),
                    Operand{{detail::OperandToken(0, 0, 0, kSampler, 1), 0}}, Imm(0u)});                  // sample_l
  p.Op(Opcode(164), {Dst(kUav, 0), Src(kThreadId, 0, {0, 1, 1, 1}), Src(kTemp, 1)});                     // store
  p.Op(Opcode(21), {});                                                                                   // endif
  p.Ret();
  return Shader({}, {}, p);
}

// Makes the root signature, pipeline and descriptor heap on the output's own device, or keeps
// those already built for this size. False means that a step failed and nothing may be recorded
// with the feature.
bool UpscalePass(ID3D12Resource* output, Handle& feature, uint32_t width, uint32_t height) {
  if (feature.pipeline && feature.width == width && feature.height == height) return true;
  ComPtr<ID3D12Device> device;
  if (FAILED(output->GetDevice(IID_PPV_ARGS(&device)))) return false;
  // The program links the serialiser; a runtime library finds it there as the real one finds its own.
  auto serialize = reinterpret_cast<PFN_D3D12_SERIALIZE_ROOT_SIGNATURE>(
      dlsym(RTLD_DEFAULT, "D3D12SerializeRootSignature"));
  if (!serialize) return false;
  // One table with t0 in slot 0 and u0 in slot 1; EvaluateFeature must write its descriptors in
  // this order.
  D3D12_DESCRIPTOR_RANGE ranges[2] = {
      {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0},
      {D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 0, 0, 1},
  };
  D3D12_ROOT_PARAMETER table = {};
  table.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  table.DescriptorTable = {2, ranges};
  table.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  // A static sampler lives in the root signature, so the heap needs no sampler. Clamping keeps the
  // samples at the border from wrapping to the opposite edge.
  D3D12_STATIC_SAMPLER_DESC sampler = {};
  sampler.Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
  sampler.AddressU = sampler.AddressV = sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  sampler.MaxLOD = D3D12_FLOAT32_MAX;
  sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  const D3D12_ROOT_SIGNATURE_DESC desc = {1, &table, 1, &sampler, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ComPtr<ID3DBlob> blob, error;
  if (FAILED(serialize(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &error)) ||
      FAILED(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                         IID_PPV_ARGS(&feature.root_signature)))) {
    return false;
  }
  // The pipeline description only points into this vector, so it must live until the pipeline is
  // created.
  const std::vector<uint8_t> code = UpscaleShader(width, height);
  D3D12_COMPUTE_PIPELINE_STATE_DESC pipeline = {};
  pipeline.pRootSignature = feature.root_signature.Get();
  pipeline.CS = {code.data(), code.size()};
  if (FAILED(device->CreateComputePipelineState(&pipeline, IID_PPV_ARGS(&feature.pipeline)))) return false;
  const D3D12_DESCRIPTOR_HEAP_DESC heap = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 2,
                                           D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  if (FAILED(device->CreateDescriptorHeap(&heap, IID_PPV_ARGS(&feature.views)))) return false;
  // Stored last: after a failure further up the sizes do not match, and the next evaluation builds
  // again.
  feature.width = width;
  feature.height = height;
  return true;
}

}  // namespace

extern "C" {

// Recorded before the wait, so a test can see that Init was entered while it is still held back.
// The project and version must not be null; the path and device may be.
uint32_t NVSDK_NGX_D3D12_Init_ProjectID(const char* project, int engine, const char* version, const wchar_t* path,
                                        ID3D12Device* device, LogCallback log, int level, int sdk) {
  std::string wide;
  // Narrowed one character at a time, which keeps ASCII paths readable in the record.
  for (const wchar_t* p = path; p && *p; ++p) wide += char(*p);
  Record("Init " + std::string(project) + " engine " + std::to_string(engine) + " " + version + " path " + wide +
         " device " + (device ? "set" : "null") + " logging " + std::to_string(level) + " sdk " +
         std::to_string(sdk) + " thread " + std::to_string(ThreadNumber()));
  std::unique_lock lock(g_mutex);
  // The predicate lets Init pass when the release came before the wait began.
  g_released.wait(lock, [] { return g_open; });
  // Copied so that the callback runs without the mutex; a callback that called back into the fake
  // would otherwise deadlock.
  const FakeNgxScript script = g_script;
  lock.unlock();
  for (const char* m : script.log_messages) {
    if (m && log) log(m, 1, 0);
  }
  return script.init_result;
}

// The object is made whatever the scripted result is, and the caller hands it back through
// DestroyParameters.
uint32_t NVSDK_NGX_D3D12_GetCapabilityParameters(Parameter** out) {
  Record("GetCapabilityParameters");
  std::lock_guard lock(g_mutex);
  *out = new Parameter();
  (*out)->ints["SuperSampling.Available"] = g_script.super_sampling;
  return g_script.capability_result;
}

uint32_t NVSDK_NGX_D3D12_CreateFeature(ID3D12GraphicsCommandList*, int feature, Parameter*, Handle** out) {
  Record("CreateFeature " + std::to_string(feature));
  std::lock_guard lock(g_mutex);
  // A failure has 0xBAD in its top 12 bits: 0xBAD00005 >> 20 is 0xBAD, while 1 >> 20 is 0. On
  // failure no handle is made and *out stays as it was.
  if ((g_script.create_result >> 20) == 0xBAD) return g_script.create_result;
  *out = new Handle();
  (*out)->feature = feature;
  return g_script.create_result;
}

uint32_t NVSDK_NGX_D3D12_EvaluateFeature(ID3D12GraphicsCommandList* list, Handle* feature, Parameter* p) {
  Record("EvaluateFeature");
  {
    // The lock covers only the reading of the script, not the Direct3D work below.
    std::lock_guard lock(g_mutex);
    if ((g_script.evaluate_result >> 20) == 0xBAD) return g_script.evaluate_result;
  }
  // Looked up with count first, because operator[] alone would insert a null entry for a missing
  // name.
  ID3D12Resource* colour = p->resources.count("Color") ? p->resources["Color"] : nullptr;
  ID3D12Resource* output = p->resources.count("Output") ? p->resources["Output"] : nullptr;
  if (!list || !feature || !colour || !output) return 0xBAD00002;
  D3D12_RESOURCE_DESC out_desc, in_desc;
  output->GetDesc(&out_desc);
  colour->GetDesc(&in_desc);
  if (!UpscalePass(output, *feature, uint32_t(out_desc.Width), out_desc.Height)) return 0xBAD00001;
  ComPtr<ID3D12Device> device;
  output->GetDevice(IID_PPV_ARGS(&device));
  const UINT step = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  D3D12_CPU_DESCRIPTOR_HANDLE cpu;
  // Rewritten at every evaluation: the tests wait for each frame before the next one.
  feature->views->GetCPUDescriptorHandleForHeapStart(&cpu);
  D3D12_SHADER_RESOURCE_VIEW_DESC srv = {};
  srv.Format = in_desc.Format;
  srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  srv.Texture2D.MipLevels = 1;
  device->CreateShaderResourceView(colour, &srv, cpu);
  D3D12_UNORDERED_ACCESS_VIEW_DESC uav = {};
  uav.Format = out_desc.Format;
  uav.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  // Slot 1, the UAV of the table.
  cpu.ptr += step;
  device->CreateUnorderedAccessView(output, nullptr, &uav, cpu);
  ID3D12DescriptorHeap* heaps[] = {feature->views.Get()};
  // The heap has to be on the list before a table pointing into it is set. The caller's heap, root
  // signature and pipeline are not put back, so it must set its own again afterwards.
  list->SetDescriptorHeaps(1, heaps);
  list->SetComputeRootSignature(feature->root_signature.Get());
  list->SetPipelineState(feature->pipeline.Get());
  D3D12_GPU_DESCRIPTOR_HANDLE gpu;
  feature->views->GetGPUDescriptorHandleForHeapStart(&gpu);
  list->SetComputeRootDescriptorTable(0, gpu);
  list->Dispatch((feature->width + 7) / 8, (feature->height + 7) / 8, 1);
  // Makes later work on the list wait for the writes. It changes no state: the caller must already
  // have "Output" in the unordered access state and "Color" readable by a compute shader.
  const D3D12_RESOURCE_BARRIER barrier = CD3DX12_RESOURCE_BARRIER::UAV(output);
  list->ResourceBarrier(1, &barrier);
  return 1;
}

// Frees the pipeline and heap with the handle, so the GPU must have finished the lists that use
// them.
uint32_t NVSDK_NGX_D3D12_ReleaseFeature(Handle* feature) {
  Record("ReleaseFeature");
  delete feature;
  return 1;
}

uint32_t NVSDK_NGX_D3D12_DestroyParameters(Parameter* parameters) {
  Record("DestroyParameters");
  delete parameters;
  return 1;
}

uint32_t NVSDK_NGX_D3D12_Shutdown1(ID3D12Device* device) {
  Record(std::string("Shutdown1 ") + (device ? "device" : "null"));
  return 1;
}

void NVSDK_NGX_Parameter_SetI(Parameter* p, const char* name, int32_t value) {
  p->ints[name] = value;
  Record("SetI " + std::string(name) + "=" + std::to_string(value));
}
void NVSDK_NGX_Parameter_SetUI(Parameter*, const char* name, uint32_t value) {
  Record("SetUI " + std::string(name) + "=" + std::to_string(value));
}
// std::to_string writes six decimals, so 0.5 is recorded as "0.500000".
void NVSDK_NGX_Parameter_SetF(Parameter*, const char* name, float value) {
  Record("SetF " + std::string(name) + "=" + std::to_string(value));
}
void NVSDK_NGX_Parameter_SetD3d12Resource(Parameter* p, const char* name, ID3D12Resource* value) {
  p->resources[name] = value;
  Record("SetD3d12Resource " + std::string(name) + (value ? " set" : " null"));
}
// An unknown name leaves *value untouched.
uint32_t NVSDK_NGX_Parameter_GetI(Parameter* p, const char* name, int32_t* value) {
  Record("GetI " + std::string(name));
  auto it = p->ints.find(name);
  if (it == p->ints.end()) return 0xBAD00005;
  *value = it->second;
  return 1;
}

}  // extern "C"
