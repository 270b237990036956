// shader_common.h: the shared header that shadesmith puts at the top of every shader it writes.
//
// The generated text compiles in three settings:
//   - SPIR-V with KX_VULKAN_BUFFERS: constants come from storage buffers read by byte offset;
//   - SPIR-V without it: the same data through uniform buffers;
//   - otherwise (DXIL): constant buffers with packoffset, declared by the generated text itself.
// The generated text calls the helpers below and relies on the bindings declared here; the pipeline that runs
// these shaders binds the same sets and registers.
#ifndef KX_SHADER_COMMON_H
#define KX_SHADER_COMMON_H

// ---------------------------------------------------------------------------------------------------------------
// Compiler differences.

// glslang, which compiles these shaders here in place of the DirectX compiler, predefines GL_core_profile in HLSL
// mode and has no select(); HLSL 2021 compilers have it built in.
#if defined(GL_core_profile) || defined(KX_DEFINE_SELECT)
#define select(c, a, b) ((c) ? (a) : (b))
#endif

// glslang turns any() of a scalar into an OpAny that SPIR-V does not allow; any() of one value is the value.
#if defined(GL_core_profile)
bool kxAny(bool v) { return v; }
bool kxAny(bool2 v) { return v.x || v.y; }
bool kxAny(bool3 v) { return v.x || v.y || v.z; }
bool kxAny(bool4 v) { return v.x || v.y || v.z || v.w; }
#define any(v) kxAny(v)
#endif

#if defined(__SHADER_TARGET_STAGE) && defined(__SHADER_STAGE_VERTEX)
#if __SHADER_TARGET_STAGE == __SHADER_STAGE_VERTEX
#define KX_NO_IMPLICIT_LOD 1
#endif
#endif
#ifdef KX_NO_IMPLICIT_LOD
#define KX_SAMPLE(t, s, c) (t).SampleLevel((s), (c), 0.0)
#else
#define KX_SAMPLE(t, s, c) (t).Sample((s), (c))
#endif

#define FLT_MAX 3.402823466e+38
// The generated clamps use FLT_MIN as the bottom of the finite range (the log of 0 is -FLT_MAX and a negative
// reciprocal stays negative), so here it is the lowest finite float rather than the smallest normal one.
#define FLT_MIN (-FLT_MAX)

// ---------------------------------------------------------------------------------------------------------------
// Specialisation constants: bits of g_SpecConstants(), matching the tool's specConstantsMask.

#define SPEC_CONSTANT_R11G11B10_NORMAL 0x1u
#define SPEC_CONSTANT_SOFT_PARTICLE_RGBA 0x2u
#define SPEC_CONSTANT_SOFT_PARTICLE_ALPHA 0x4u
#define SPEC_CONSTANT_ALPHA_TEST 0x8u
#define SPEC_CONSTANT_ALPHA_TO_COVERAGE 0x10u

// Loop constants: bits 0-7 iteration count, 8-15 first aL (unsigned), 16-23 aL step (signed).
#define LOOP_COUNT(c) ((uint)(c) & 0xFFu)
#define LOOP_START(c) ((int)(((uint)(c) >> 8) & 0xFFu))
#define LOOP_STEP(c) ((int)((uint)(c) << 8) >> 24)

// Descriptors per heap; a pipeline whose device has fewer per stage compiles with a smaller value.
#ifndef KX_DESCRIPTOR_HEAP_SIZE
#define KX_DESCRIPTOR_HEAP_SIZE 256
#endif

// ---------------------------------------------------------------------------------------------------------------
// Shared constants (b2 space4 for DXIL). Registers c0-c15 hold the descriptor indices the generated text declares
// by name: 16 per texture kind (2D c0-c3, 3D c4-c7, Cube c8-c11) and 16 sampler indices (c12-c15).

#ifdef __spirv__

// Members are named after the g_ names below, without the prefix.
struct KxSharedConstants
{
	uint4 descriptorIndices[16];    // c0-c15
	float4 ScreenXform;             // c16
	float2 HalfPixelOffset;         // c17.xy
	float AlphaThreshold;           // c17.z
	uint SpecConstantsRuntime;      // c17.w
	float2 PixelPosScale;           // c18.xy
	uint SoftParticleDepth;         // c18.z
	float SoftParticleDistance;     // c18.w
	float2 SoftParticleTexelScale;  // c19.xy
	float2 SoftParticleW;           // c19.zw
	float4 ColorOutputScale[4];     // c20-c23
	float ShadowAtlasTexelScale;    // c24.x
	float ShadowSoftness;           // c24.y
	float ShadowRange;              // c24.z
	uint KxMotionValid;             // c24.w
	uint SwappedTexcoords;          // c25.x
	uint sharedPadding0;            // c25.y
	uint sharedPadding1;            // c25.z
	uint sharedPadding2;            // c25.w
	uint4 KxLoopConstants[8];       // c26-c33
	uint4 KxBoolConstants[2];       // c34-c35
};

#if defined(KX_VULKAN_DRAW_BLOCK) || defined(KX_VULKAN_GLOBAL_HEAP)
#ifdef KX_VULKAN_DRAW_BLOCK

// The Vulkan game renderer's per-draw layout: set 0 holds the draw's constant block as three storage buffers
// (vertex constants, pixel constants, then the draw block: 32 slot words at 0, the sampler map at 128, the draw
// state at 256, 224 vertex elements of 16 bytes at 512); set 1 the 2D, 3D and cube textures, set 2 the samplers
// and set 3 the vertex streams, 32 of each. The shared values below are read out of the draw block.
[[vk::binding(0, 0)]] ByteAddressBuffer kxVertexConstantBuffer;
[[vk::binding(1, 0)]] ByteAddressBuffer kxPixelConstantBuffer;
[[vk::binding(2, 0)]] ByteAddressBuffer kxDrawBlock;
// The first vertex stream: the compiler here cannot index an array of buffers, so instanced shaders that fetch
// their own vertices read stream 0 of the set.
[[vk::binding(0, 3)]] ByteAddressBuffer kxVertexStream0;

// Draw-state words: booleans 0-7, point size and line width 9-11, loop constants 12-43, screen transform 44-47,
// render-target scale 52-55.
#define KX_DRAW_STATE_UINT(word) kxDrawBlock.Load(256u + (uint)(word) * 4u)
#define KX_DRAW_STATE_FLOAT4(word) asfloat(kxDrawBlock.Load4(256u + (uint)(word) * 4u))

#define KX_LOAD_FLOAT4_FROM(buffer, off) asfloat((buffer).Load4(min((uint)(off), 4080u) & ~15u))
#define KX_LOAD_FLOAT4_Pixel(off) KX_LOAD_FLOAT4_FROM(kxPixelConstantBuffer, off)
// The block has no previous frame's constants: the motion pass reads the current ones (and motion stays off).
#define KX_LOAD_FLOAT4_Vertex(off) KX_LOAD_FLOAT4_FROM(kxVertexConstantBuffer, off)
#define KX_LOAD_FLOAT4(stage, off) KX_LOAD_FLOAT4_##stage(off)

// Descriptor indices by fetch slot: a texture of any kind is its slot word's index within the kind's array
// (the high bits carry the gamma flag), a sampler is the sampler map's entry.
uint kxDrawBlockIndex(uint off)
{
	if (off >= 192u) return min(kxDrawBlock.Load(128u + ((off - 192u) >> 2 & 15u) * 4u), 31u);
	return min(kxDrawBlock.Load((off >> 2 & 15u) * 4u) & 0x7FFFu, 31u);
}
#define KX_SHARED_UINT(off) kxDrawBlockIndex((uint)(off))

#else  // KX_VULKAN_GLOBAL_HEAP

// The Vulkan game renderer's global heap (shader ABI 2): one descriptor set of five arrays at the heap's capacities
// (2D images, storage buffers, samplers, 3D images, cube images) and an 8-byte push constant, the draw reference:
// the draw's number in its block and the heap index of the block's records. The records start with the heap indices
// of the arena chunks {block, layout table, block, 0}; draw record n, at 16 + 16 n, holds the byte offsets in them
// of the draw's vertex layout table, stream block and constant block. The constant block: vertex constants at 0,
// pixel constants at 4096, 32 image words at 8192 (bit 31 the gamma flag), 32 sampler indices at 8320 and the
// 256-byte draw state at 8448.
struct KxDrawReference
{
	uint number;
	uint records;
};
[[vk::push_constant]] ConstantBuffer<KxDrawReference> kxDrawReference;
[[vk::binding(0, 0)]] Texture2D<float4> g_Texture2DDescriptorHeap[4096];
// The storage buffers. glslang cannot index an array of buffer blocks in HLSL, so they are written as texel buffers
// of words here and the runtime shader script turns this array into the heap's storage-buffer array.
[[vk::binding(1, 0)]] Buffer<uint> kxHeapBuffers[4096];
[[vk::binding(2, 0)]] SamplerState g_SamplerDescriptorHeap[512];
[[vk::binding(3, 0)]] Texture3D<float4> g_Texture3DDescriptorHeap[256];
[[vk::binding(4, 0)]] TextureCube<float4> g_TextureCubeDescriptorHeap[1024];

uint kxHeapWord(uint buffer, uint offset) { return kxHeapBuffers[buffer].Load((int)(offset >> 2)); }
uint4 kxHeapWords(uint buffer, uint offset)
{
	return uint4(kxHeapWord(buffer, offset), kxHeapWord(buffer, offset + 4u), kxHeapWord(buffer, offset + 8u),
		kxHeapWord(buffer, offset + 12u));
}
uint4 kxDrawChunks() { return kxHeapWords(kxDrawReference.records, 0u); }
uint4 kxDrawRecord() { return kxHeapWords(kxDrawReference.records, 16u + min(kxDrawReference.number, 127u) * 16u); }
uint kxConstantWord(uint offset) { return kxHeapWord(kxDrawChunks().x, kxDrawRecord().z + offset); }
uint4 kxConstantWords(uint offset) { return kxHeapWords(kxDrawChunks().x, kxDrawRecord().z + offset); }

#define KX_DRAW_STATE_UINT(word) kxConstantWord(8448u + (((uint)(word)) & 63u) * 4u)
#define KX_DRAW_STATE_FLOAT4(word) asfloat(kxConstantWords(8448u + (((uint)(word)) & 63u) * 4u))

#define KX_LOAD_FLOAT4_FROM(base, off) asfloat(kxConstantWords((base) + (min((uint)(off), 4080u) & ~15u)))
#define KX_LOAD_FLOAT4_Pixel(off) KX_LOAD_FLOAT4_FROM(4096u, off)
// The block has no previous frame's constants: the motion pass reads the current ones (and motion stays off).
#define KX_LOAD_FLOAT4_Vertex(off) KX_LOAD_FLOAT4_FROM(0u, off)
#define KX_LOAD_FLOAT4(stage, off) KX_LOAD_FLOAT4_##stage(off)

// Descriptor indices by fetch slot: a texture is its image word's index within its kind's array, a sampler its
// sampler index; both kept inside the arrays.
uint kxGlobalHeapIndex(uint off)
{
	const uint slot = (off >> 2) & 15u;
	if (off >= 192u) return min(kxConstantWord(8320u + slot * 4u), 511u);
	const uint index = kxConstantWord(8192u + slot * 4u) & 0x7FFFu;
	return off >= 128u ? min(index, 1023u) : off >= 64u ? min(index, 255u) : min(index, 4095u);
}
#define KX_SHARED_UINT(off) kxGlobalHeapIndex((uint)(off))

#endif  // KX_VULKAN_DRAW_BLOCK

#define g_ScreenXform KX_DRAW_STATE_FLOAT4(44)
#define g_PixelPosScale (KX_DRAW_STATE_FLOAT4(52).xy)
// Values the per-draw layout does not carry: no half-pixel offset, no colour scaling, soft particles, shadow
// softening, motion or swapped texture coordinates.
#define g_HalfPixelOffset float2(0.0, 0.0)
#define g_AlphaThreshold 0.0
#define g_SpecConstantsRuntime 0u
#define g_SoftParticleDepth 0u
#define g_SoftParticleDistance 1.0
#define g_SoftParticleTexelScale float2(0.0, 0.0)
#define g_SoftParticleW float2(0.0, 1.0)
static const float4 g_ColorOutputScale[4] = {float4(1.0, 1.0, 1.0, 1.0), float4(1.0, 1.0, 1.0, 1.0),
	float4(1.0, 1.0, 1.0, 1.0), float4(1.0, 1.0, 1.0, 1.0)};
#define g_ShadowAtlasTexelScale 0.0
#define g_ShadowSoftness 0.0
#define g_ShadowRange 0.0
#define g_KxMotionValid 0u
#define g_SwappedTexcoords 0u

#define BOOL_BIT(n) (((KX_DRAW_STATE_UINT(((uint)(n) >> 5) & 7u) >> ((uint)(n) & 31u)) & 1u) != 0u)
#define g_LoopConstant(n) KX_DRAW_STATE_UINT(12u + ((uint)(n) & 31u))

// No ray-traced lighting in this layout: the hooks see an identity camera and no flags.
static const float4 g_KxViewInvMat[4] = {float4(1.0, 0.0, 0.0, 0.0), float4(0.0, 1.0, 0.0, 0.0),
	float4(0.0, 0.0, 1.0, 0.0), float4(0.0, 0.0, 0.0, 1.0)};
#define g_KxRtDebug 0u
#define g_KxRtFlags 0u
#define g_KxRtShadowRangeScale 1.0

[[vk::constant_id(0)]] const uint kxSpecConstants = 0;
uint g_SpecConstants() { return kxSpecConstants; }

#ifdef KX_VULKAN_DRAW_BLOCK
[[vk::binding(0, 1)]] Texture2D<float4> g_Texture2DDescriptorHeap[32];
[[vk::binding(1, 1)]] Texture3D<float4> g_Texture3DDescriptorHeap[32];
[[vk::binding(2, 1)]] TextureCube<float4> g_TextureCubeDescriptorHeap[32];
[[vk::binding(0, 2)]] SamplerState g_SamplerDescriptorHeap[32];
#endif

#else  // KX_VULKAN_DRAW_BLOCK

// Values only this header's own helpers read.
struct KxHeaderConstants
{
	float4 KxViewInvMat[4];
	uint KxRtDebug;
	uint KxRtFlags;
	float KxRtShadowRangeScale;
	uint headerPadding;
};
[[vk::binding(6, 1)]] ConstantBuffer<KxHeaderConstants> kxHeaderConstants;
#define g_KxViewInvMat kxHeaderConstants.KxViewInvMat
#define g_KxRtDebug kxHeaderConstants.KxRtDebug
#define g_KxRtFlags kxHeaderConstants.KxRtFlags
#define g_KxRtShadowRangeScale kxHeaderConstants.KxRtShadowRangeScale

#ifdef KX_VULKAN_BUFFERS
[[vk::binding(0, 1)]] ByteAddressBuffer kxVertexConstantBuffer;
[[vk::binding(1, 1)]] ByteAddressBuffer kxPrevVertexConstantBuffer;
[[vk::binding(2, 1)]] ByteAddressBuffer kxPixelConstantBuffer;
[[vk::binding(3, 1)]] StructuredBuffer<KxSharedConstants> kxSharedConstantBuffer;
#define KX_SHARED(field) kxSharedConstantBuffer[0].field
// Offsets are clamped to the 256-register file, so an array index past its end reads the last register.
#define KX_LOAD_FLOAT4_FROM(buffer, off) asfloat((buffer).Load4(min((uint)(off), 4080u) & ~15u))
#define KX_LOAD_FLOAT4_Pixel(off) KX_LOAD_FLOAT4_FROM(kxPixelConstantBuffer, off)
#define KX_LOAD_FLOAT4_Vertex(off) \
	(kxPrevConsts ? KX_LOAD_FLOAT4_FROM(kxPrevVertexConstantBuffer, off) : KX_LOAD_FLOAT4_FROM(kxVertexConstantBuffer, off))
#else
[[vk::binding(0, 1)]] cbuffer KxVertexConstants { float4 kxVertexConstants[256]; };
[[vk::binding(1, 1)]] cbuffer KxPrevVertexConstants { float4 kxPrevVertexConstants[256]; };
[[vk::binding(2, 1)]] cbuffer KxPixelConstants { float4 kxPixelConstants[256]; };
[[vk::binding(3, 1)]] ConstantBuffer<KxSharedConstants> kxSharedConstants;
#define KX_SHARED(field) kxSharedConstants.field
#define KX_LOAD_FLOAT4_FROM(array, off) (array)[min((uint)(off), 4080u) >> 4]
#define KX_LOAD_FLOAT4_Pixel(off) KX_LOAD_FLOAT4_FROM(kxPixelConstants, off)
#define KX_LOAD_FLOAT4_Vertex(off) \
	(kxPrevConsts ? KX_LOAD_FLOAT4_FROM(kxPrevVertexConstants, off) : KX_LOAD_FLOAT4_FROM(kxVertexConstants, off))
#endif

// KX_LOAD_FLOAT4(Pixel|Vertex, byte offset): one float register of the stage's constants. Vertex shaders read the
// previous frame's constants while kxPrevConsts is set (the motion pass of the generated main).
#define KX_LOAD_FLOAT4(stage, off) KX_LOAD_FLOAT4_##stage(off)
// KX_SHARED_UINT(byte offset): one descriptor index of the shared constants.
#define KX_SHARED_UINT(off) KX_SHARED(descriptorIndices)[min((uint)(off) >> 4, 15u)][((uint)(off) >> 2) & 3u]

#define g_ScreenXform KX_SHARED(ScreenXform)
#define g_HalfPixelOffset KX_SHARED(HalfPixelOffset)
#define g_AlphaThreshold KX_SHARED(AlphaThreshold)
#define g_SpecConstantsRuntime KX_SHARED(SpecConstantsRuntime)
#define g_PixelPosScale KX_SHARED(PixelPosScale)
#define g_SoftParticleDepth KX_SHARED(SoftParticleDepth)
#define g_SoftParticleDistance KX_SHARED(SoftParticleDistance)
#define g_SoftParticleTexelScale KX_SHARED(SoftParticleTexelScale)
#define g_SoftParticleW KX_SHARED(SoftParticleW)
#define g_ColorOutputScale KX_SHARED(ColorOutputScale)
#define g_ShadowAtlasTexelScale KX_SHARED(ShadowAtlasTexelScale)
#define g_ShadowSoftness KX_SHARED(ShadowSoftness)
#define g_ShadowRange KX_SHARED(ShadowRange)
#define g_KxMotionValid KX_SHARED(KxMotionValid)
#define g_SwappedTexcoords KX_SHARED(SwappedTexcoords)
#define g_KxLoopConstants KX_SHARED(KxLoopConstants)
#define g_KxBoolConstants KX_SHARED(KxBoolConstants)

// The runtime picks the soft-particle, alpha-test and packed-normal variants by specialisation.
[[vk::constant_id(0)]] const uint kxSpecConstants = 0;
uint g_SpecConstants() { return kxSpecConstants; }

[[vk::binding(0, 0)]] Texture2D<float4> g_Texture2DDescriptorHeap[KX_DESCRIPTOR_HEAP_SIZE];
[[vk::binding(1, 0)]] Texture3D<float4> g_Texture3DDescriptorHeap[KX_DESCRIPTOR_HEAP_SIZE];
[[vk::binding(2, 0)]] TextureCube<float4> g_TextureCubeDescriptorHeap[KX_DESCRIPTOR_HEAP_SIZE];
[[vk::binding(3, 0)]] SamplerState g_SamplerDescriptorHeap[KX_DESCRIPTOR_HEAP_SIZE];
[[vk::binding(4, 1)]] ByteAddressBuffer kxGuestVertexData;
[[vk::binding(5, 1)]] ByteAddressBuffer kxVertexElementTable;

#endif  // KX_VULKAN_DRAW_BLOCK

#else  // DXIL

// The generated cbuffer SharedConstants declares the descriptor indices and then calls this for the rest.
#define DEFINE_SHARED_CONSTANTS() \
	float4 g_ScreenXform : packoffset(c16); \
	float2 g_HalfPixelOffset : packoffset(c17.x); \
	float g_AlphaThreshold : packoffset(c17.z); \
	uint g_SpecConstantsRuntime : packoffset(c17.w); \
	float2 g_PixelPosScale : packoffset(c18.x); \
	uint g_SoftParticleDepth : packoffset(c18.z); \
	float g_SoftParticleDistance : packoffset(c18.w); \
	float2 g_SoftParticleTexelScale : packoffset(c19.x); \
	float2 g_SoftParticleW : packoffset(c19.z); \
	float4 g_ColorOutputScale[4] : packoffset(c20); \
	float g_ShadowAtlasTexelScale : packoffset(c24.x); \
	float g_ShadowSoftness : packoffset(c24.y); \
	float g_ShadowRange : packoffset(c24.z); \
	uint g_KxMotionValid : packoffset(c24.w); \
	uint g_SwappedTexcoords : packoffset(c25.x); \
	uint4 g_KxLoopConstants[8] : packoffset(c26); \
	uint4 g_KxBoolConstants[2] : packoffset(c34)

// Constant buffers have no specialisation: the variant bits are the shared constants' runtime word. A macro,
// because the generated SharedConstants block that declares the word comes after this header.
#define g_SpecConstants() (g_SpecConstantsRuntime)

// Values only this header's own helpers read; the helpers come before the generated SharedConstants block.
cbuffer KxHeaderConstants : register(b5, space4)
{
	float4 g_KxViewInvMat[4];
	uint g_KxRtDebug;
	uint g_KxRtFlags;
	float g_KxRtShadowRangeScale;
};

Texture2D<float4> g_Texture2DDescriptorHeap[KX_DESCRIPTOR_HEAP_SIZE] : register(t0, space0);
Texture3D<float4> g_Texture3DDescriptorHeap[KX_DESCRIPTOR_HEAP_SIZE] : register(t0, space1);
TextureCube<float4> g_TextureCubeDescriptorHeap[KX_DESCRIPTOR_HEAP_SIZE] : register(t0, space2);
SamplerState g_SamplerDescriptorHeap[KX_DESCRIPTOR_HEAP_SIZE] : register(s0, space0);
ByteAddressBuffer kxGuestVertexData : register(t0, space5);
ByteAddressBuffer kxVertexElementTable : register(t1, space5);

#endif

// Boolean constants: 256 shared bits, vertex 0-127, pixel 128-255.
#if !defined(KX_VULKAN_DRAW_BLOCK) && !defined(KX_VULKAN_GLOBAL_HEAP)
#define BOOL_BIT(n) (((g_KxBoolConstants[((uint)(n) >> 7) & 1u][((uint)(n) >> 5) & 3u] >> ((uint)(n) & 31u)) & 1u) != 0u)
#define g_LoopConstant(n) (g_KxLoopConstants[((uint)(n) >> 2) & 7u][(uint)(n) & 3u])
#endif

// ---------------------------------------------------------------------------------------------------------------
// Ray-traced lighting hooks. The corpus header carries no ray-tracing resources: the hooks keep the rasterised
// result, and the debug views only colour what the shader itself knows.

static float3 g_kxRtPixelPos = 0.0;
static float3 g_kxRtCameraPos = 0.0;
static float g_kxRtShadowVis = -1.0;
static float3 g_kxRtReflectSeen = 0.0;

uint kxRtDebug() { return g_KxRtDebug; }
bool kxRtShadowsReplace() { return (g_KxRtFlags & 1u) != 0u; }
float3 kxRtWorldPos(float3 lightSpacePos) { return lightSpacePos; }
float kxRtVisibility(float3 worldPos) { return 1.0; }
float kxRtVisibilitySoft(float3 worldPos) { return 1.0; }
float kxRtHitDistance(float3 worldPos) { return -1.0; }
float kxRtShadowRangeScale(float range) { return g_KxRtShadowRangeScale; }
float4 kxRtFade(float4 value) { return value; }
float4 kxRtShadowDepth(float4 depth) { return depth; }

// The camera rows the water shaders read when their constant table has no ViewInvMat of its own (a table entry
// defines ViewInvMat(INDEX) after this and takes precedence).
float4 ViewInvMat(int row) { return g_KxViewInvMat[row & 3]; }

// ---------------------------------------------------------------------------------------------------------------
// Vertex fetch.

float4 kxVertexInput(uint element, float4 value) { return value; }

// Instanced shaders fetch their own vertices: element (usage * 16 + index) -> {byte offset, stride} in the element
// table. The renderer converts vertex buffers to host byte order when it uploads them (as it does for the vertex
// inputs), so the words are read as they are.
float4 kxVertexFetch(uint element, float index, bool packed)
{
#ifdef KX_VULKAN_DRAW_BLOCK
	// The draw block's element: {stream, byte offset, stride word, format}.
	uint4 e = kxDrawBlock.Load4(512u + min(element, 223u) * 16u);
	uint4 raw = kxVertexStream0.Load4(e.y + (uint)max(index, 0.0) * e.z);
#elif defined(KX_VULKAN_GLOBAL_HEAP)
	// The layout table's element {stream, byte offset, 0, format}, then the stream block's entry of that stream
	// {heap index, byte offset, stride, 0}; absent elements name stream 32, the dummy buffer.
	uint4 chunks = kxDrawChunks(), record = kxDrawRecord();
	uint4 e = kxHeapWords(chunks.y, record.x + min(element, 223u) * 16u);
	uint4 stream = kxHeapWords(chunks.x, record.y + min(e.x, 32u) * 16u);
	uint4 raw = kxHeapWords(stream.x, stream.y + e.y + (uint)max(index, 0.0) * stream.z);
#else
	uint2 stream = kxVertexElementTable.Load2(element * 8u);
	uint4 raw = kxGuestVertexData.Load4(stream.x + (uint)max(index, 0.0) * stream.y);
#endif
	return asfloat(raw);
}

float kxSnorm(uint bits, uint width)
{
	int value = (int)(bits << (32u - width)) >> (32u - width);
	return max((float)value / (float)((1u << (width - 1u)) - 1u), -1.0);
}

// Normals, tangents and binormals arrive as packed 11:11:10 words when the packed-normal variant is selected.
// The variant bits are passed in at the call, where the constant-buffer branch's runtime word is declared.
float4 kxFetchR11G11B10(uint specConstants, uint4 value)
{
	if ((specConstants & SPEC_CONSTANT_R11G11B10_NORMAL) == 0u) return asfloat(value);
	uint word = value.x;
	return float4(kxSnorm(word & 0x7FFu, 11u), kxSnorm((word >> 11) & 0x7FFu, 11u), kxSnorm(word >> 22, 10u), 1.0);
}

#define tfetchR11G11B10(value) kxFetchR11G11B10(g_SpecConstants(), (value))

float4 tfetchTexcoord(uint swapped, float4 value, uint index)
{
	return ((swapped >> index) & 1u) != 0u ? value.yxzw : value;
}

// ---------------------------------------------------------------------------------------------------------------
// ALU helpers.

struct CubeMapData
{
	float3 direction;
	uint valid;
};

float max4(float4 v) { return max(max(v.x, v.y), max(v.z, v.w)); }

// v = (X, Y, Z, Z) of the direction. Returns (t, s, 2 * major axis, face) as the console does and remembers the
// direction for the cube fetch that follows.
float4 cube(float4 v, inout CubeMapData data)
{
	float x = v.x, y = v.y, z = v.z;
	data.direction = float3(x, y, z);
	data.valid = 1u;
	if (abs(z) >= abs(x) && abs(z) >= abs(y))
		return float4(-y, z < 0.0 ? -x : x, 2.0 * z, z < 0.0 ? 5.0 : 4.0);
	if (abs(y) >= abs(x))
		return float4(y < 0.0 ? -z : z, x, 2.0 * y, y < 0.0 ? 3.0 : 2.0);
	return float4(-y, x < 0.0 ? z : -z, 2.0 * x, x < 0.0 ? 1.0 : 0.0);
}

// ---------------------------------------------------------------------------------------------------------------
// Texture fetch. Offsets are in texels.

float2 kxSize2D(uint t)
{
	uint w, h;
	g_Texture2DDescriptorHeap[t].GetDimensions(w, h);
	return float2(max(w, 1u), max(h, 1u));
}

float3 kxSize3D(uint t)
{
	uint w, h, d;
	g_Texture3DDescriptorHeap[t].GetDimensions(w, h, d);
	return float3(max(w, 1u), max(h, 1u), max(d, 1u));
}

// A cube coordinate without a preceding cube operation: (t, s) in [1, 2] around 1.5 and the face number.
float3 kxCubeDirection(float3 c)
{
	float t = (c.x - 1.5) * 2.0, s = (c.y - 1.5) * 2.0;
	uint face = (uint)clamp(c.z, 0.0, 5.0);
	if (face == 0u) return float3(1.0, -t, -s);
	if (face == 1u) return float3(-1.0, -t, s);
	if (face == 2u) return float3(s, 1.0, t);
	if (face == 3u) return float3(s, -1.0, -t);
	if (face == 4u) return float3(s, -t, 1.0);
	return float3(-s, -t, -1.0);
}

float4 tfetch1D(uint t, uint s, float x)
{
	return KX_SAMPLE(g_Texture2DDescriptorHeap[t], g_SamplerDescriptorHeap[s], float2(x, 0.5));
}

float4 tfetch2D(uint t, uint s, float2 coord, float2 offset)
{
	return KX_SAMPLE(g_Texture2DDescriptorHeap[t], g_SamplerDescriptorHeap[s], coord + offset / kxSize2D(t));
}

float4 tfetch3D(uint t, uint s, float3 coord)
{
	return KX_SAMPLE(g_Texture3DDescriptorHeap[t], g_SamplerDescriptorHeap[s], coord);
}

float4 tfetchCube(uint t, uint s, float3 coord, CubeMapData data)
{
	float3 direction = data.valid != 0u ? data.direction : kxCubeDirection(coord);
	return KX_SAMPLE(g_TextureCubeDescriptorHeap[t], g_SamplerDescriptorHeap[s], direction);
}

// Bilinear weights of the fetch position: the fractions between the four texels it blends.
float4 getWeights1D(uint t, uint s, float x)
{
	return float4(frac(x * kxSize2D(t).x - 0.5), 0.0, 0.0, 0.0);
}

float4 getWeights2D(uint t, uint s, float2 coord, float2 offset)
{
	return float4(frac(coord * kxSize2D(t) - 0.5 + offset), 0.0, 0.0);
}

float4 getWeights3D(uint t, uint s, float3 coord)
{
	return float4(frac(coord * kxSize3D(t) - 0.5), 0.0);
}

float4 getWeightsCube(uint t, uint s, float3 coord, CubeMapData data)
{
	return float4(frac(coord.xy - 0.5), 0.0, 0.0);
}

float2 getPixelCoord(uint t, float2 coord) { return coord * kxSize2D(t); }

// Mip level of a texel coordinate; pixel shaders only (derivatives).
#define computeMipLevel(pixelCoord) \
	(0.5 * log2(max(max(dot(ddx(pixelCoord), ddx(pixelCoord)), dot(ddy(pixelCoord), ddy(pixelCoord))), 1e-12)))

// Reflections: the ray-traced result is not available here, so the environment sample stands; the debug view
// marks where a reflection was looked up.
float4 kxRtReflect(float4 sampled, float3 direction, CubeMapData data, bool swapped)
{
	g_kxRtReflectSeen = float3(0.0, 1.0, 0.0);
	return sampled;
}

float4 kxRtReflectWater(float4 sampled, float3 direction, CubeMapData data, bool swapped)
{
	g_kxRtReflectSeen = float3(0.0, 0.0, 1.0);
	return sampled;
}

// Screen-space motion between the previous and the current clip position, in normalised device units.
float4 kxMotionNdc(float4 previous, float4 current)
{
	if (previous.w == 0.0 || current.w == 0.0) return 0.0;
	return float4(current.xy / current.w - previous.xy / previous.w, 0.0, 0.0);
}

#endif  // KX_SHADER_COMMON_H
