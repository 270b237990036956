/*
 * Describes surfaces as text and judges captured matrices numerically. The matrix checks widen
 * floats to double before multiplying, so that very small products do not vanish, and reject
 * non-finite input first. Comparing two transforms relies on the same validation that yields the
 * normal.
 */
#include "native_renderer/renderer_utilities.h"

#include <cmath>

#include <fmt/format.h>

namespace aerolith::native {

std::string DescribeSurface(const RendererSurface* surface) {
  if (surface == nullptr) return "-";
  const std::string format =
      surface->format == kDepthSurfaceFormat ? std::string("Z") : fmt::format("f{}", surface->format);
  return fmt::format("{}@{}:{}x{}", format, surface->edram_base, surface->width, surface->height);
}

ReceiverNormal ValidateTransform(const Transform3x4& t) {
  for (float v : t) {
    if (!std::isfinite(v)) return {};
  }
  double m[12];
  for (int i = 0; i < 12; ++i) m[i] = static_cast<double>(t[i]);
  const double cx = m[1] * m[6] - m[2] * m[5];
  const double cy = m[2] * m[4] - m[0] * m[6];
  const double cz = m[0] * m[5] - m[1] * m[4];
  double w = 0.0;
  w += cx * cx;
  w += cy * cy;
  w += cz * cz;
  // w is the squared length of R0 x R1, so this rejects lengths up to 1e-20, including zero or
  // parallel rows, before the division by sqrt(w).
  if (w <= 1e-40) return {};
  const double d = m[8] * m[8] + m[9] * m[9] + m[10] * m[10];
  if (d <= 1e-40) return {};
  const double det = m[8] * cx + m[9] * cy + m[10] * cz;
  // R2 almost in the plane of R0 and R1: no usable facing.
  if (std::fabs(det) <= 1e-6 * std::sqrt(d * w)) return {};
  // Identity rows give the cross product (0, 0, 1) and det 1, so s is -1 and the normal (0, 0,
  // -1), pointing away from R2.
  double s = det > 0.0 ? -1.0 : 1.0;
  s /= std::sqrt(w);
  return {static_cast<float>(cx * s), static_cast<float>(cy * s), static_cast<float>(cz * s), true};
}

bool TransformsEqual(const Transform3x4& a, const Transform3x4& b) {
  if (!ValidateTransform(a).valid || !ValidateTransform(b).valid) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The tolerance scales with a alone, so swapping the arguments can change a borderline result.
    if (std::fabs(a[i] - b[i]) > (std::fabs(a[i]) + 1.0f) * 1e-5f) return false;
  }
  return true;
}

bool CheckCameraCandidate(const Matrix4x4& input) {
  double m[4][4];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      const float v = input[r * 4 + c];
      if (!std::isfinite(v)) return false;
      m[r][c] = static_cast<double>(v);
    }
  }
  // Gaussian elimination with partial pivoting; rows are marked as used instead of being swapped.
  bool used[4] = {false, false, false, false};
  for (int k = 0; k < 4; ++k) {
    int pivot = -1;
    double best = -1.0;
    for (int r = 0; r < 4; ++r) {
      if (used[r]) continue;
      const double magnitude = std::fabs(m[r][k]);
      if (magnitude > best) {
        best = magnitude;
        pivot = r;
      }
    }
    // The limit is absolute, not relative to the matrix's scale: an identity matrix scaled by
    // 1e-21 is rejected.
    if (best < 1e-20) return false;
    used[pivot] = true;
    for (int r = 0; r < 4; ++r) {
      if (used[r]) continue;
      const double factor = m[r][k] / m[pivot][k];
      for (int c = k; c < 4; ++c) m[r][c] -= factor * m[pivot][c];
    }
  }
  return true;
}

}  // namespace aerolith::native
