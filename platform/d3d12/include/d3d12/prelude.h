// The one way into the Direct3D 12 headers: include this instead of <d3d12.h> (and before anything that includes
// it). Direct3D 12 runs on vkd3d here, which builds every COM method and every D3D12* export with the Windows x64
// calling convention and implements the methods that return a structure in the form
// `R* Method(This, R* out, args...)`. The headers' Linux stubs declare neither, so this header
//   - makes STDMETHODCALLTYPE, WINAPI, STDAPICALLTYPE and __stdcall the Windows x64 convention before any interface
//     is declared, and
//   - defines _WIN32 only while d3d12.h and d3dx12.h are read: in directx-headers 1.606.4 every _WIN32 test there
//     selects exactly the out-parameter form of those nine methods (descriptor heap start handles and GetDesc,
//     queue, resource and heap GetDesc, device GetAdapterLuid, GetCustomHeapProperties and
//     GetResourceAllocationInfo). A by-value call of one of them is then a compile error instead of a corrupted
//     object. Recheck both points when the headers are upgraded.
#pragma once

#if defined(__d3d12_h__) && !defined(AEROLITH_D3D12_PRELUDE_H_)
#error "d3d12.h was included before d3d12/prelude.h"
#endif
#define AEROLITH_D3D12_PRELUDE_H_

#if !defined(__x86_64__)
#error "the Direct3D 12 stand-in is built for x86-64 only (vkd3d's COM calling convention is the Windows x64 one)"
#endif

#include <basetsd.h>

#undef STDMETHODCALLTYPE
#undef WINAPI
#undef STDAPICALLTYPE
#undef __stdcall
#define STDMETHODCALLTYPE __attribute__((ms_abi))
#define WINAPI __attribute__((ms_abi))
#define STDAPICALLTYPE __attribute__((ms_abi))
#define __stdcall __attribute__((ms_abi))

// IUnknown and the other COM basics, now declared with the convention above.
#include <wsl/winadapter.h>

#if defined(_WIN32)
#error "d3d12/prelude.h expects a build without _WIN32"
#endif
#define _WIN32 1
#include <d3d12.h>
#include <d3dx12.h>
#undef _WIN32

#include <dxguids/dxguids.h>
#include <wrl/client.h>
