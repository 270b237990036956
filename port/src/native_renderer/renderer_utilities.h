// Small pure routines of the native renderer that the draw path, the ray-traced validation and the profiler share.
// None keeps state; all may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace aerolith::native {

// The fields of a host render target that its short description shows. Format 255 marks a depth surface.
struct RendererSurface {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t edram_base = 0;
  uint32_t format = 0;
};
inline constexpr uint32_t kDepthSurfaceFormat = 255;

// A captured 3x4 transform, row-major: rows (m0 m1 m2), (m4 m5 m6), (m8 m9 m10); m3, m7, m11 translate.
using Transform3x4 = std::array<float, 12>;
// A captured 4x4 camera matrix, four rows of four.
using Matrix4x4 = std::array<float, 16>;

// The facing normal of an accepted transform; all zero and not valid for a rejected one.
struct ReceiverNormal {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  bool valid = false;
};

// "{format}@{edram base}:{width}x{height}" with format "Z" for depth and "f{n}" otherwise; "-" for no surface.
std::string DescribeSurface(const RendererSurface* surface);
// Accepts a finite transform whose first two rows span a plane and whose third row stands out of it; the normal is
// the unit vector along R0 x R1 turned against R2, whatever the transform's handedness.
ReceiverNormal ValidateTransform(const Transform3x4& m);
// Both transforms valid and every value of B within (|A_i| + 1) * 1e-5 of A's.
bool TransformsEqual(const Transform3x4& a, const Transform3x4& b);
// Finite and numerically invertible (every partial pivot at least 1e-20).
bool CheckCameraCandidate(const Matrix4x4& m);

}  // namespace aerolith::native
