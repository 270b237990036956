// The common header of the title's translated guest functions: the runtime's guest ABI, plus what the title's
// generated code defines for itself (the trap handler, declared with the rules, is in aerolith_pch.cpp) and the
// host functions it calls at fixed points inside guest functions. Each of those is a strong reference: a build
// without it does not link.
#pragma once

#include "cpu/ppc/guest_abi.h"

// Mid-function hooks. A bool hook that returns true ends its guest function there.
bool KxNativeGraphicsQelCall(ziv::ppc::Register& r3, ziv::ppc::Register& r4, ziv::ppc::Register& r1);
void KxScaleEngineRenderSize(ziv::ppc::Register& r31);
void KxKickStarvedXmaStream(ziv::ppc::Register& r26, ziv::ppc::Register& r31);
void KxCoopRouteCameraInput(ziv::ppc::Register& r11, ziv::ppc::Register& r31);
void KxCoopRouteOwnerCameraInput(ziv::ppc::Register& first, ziv::ppc::Register& second);
void KxCoopRouteActorCameraInput(ziv::ppc::Register& first, ziv::ppc::Register& second, ziv::ppc::Register& third);
// The hooks that take the registers they are given and do nothing.
template <typename... Registers>
inline void EmptyMidHook(Registers&...) {}
