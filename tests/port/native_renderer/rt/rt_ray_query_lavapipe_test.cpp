// The captured scene traced by a ray tracer nobody here wrote: the vertex, index and instance bytes the capture
// makes (strip lists, stream-output records of characters, city instance descriptions, the test cube) become
// Vulkan bottom- and top-level acceleration structures on lavapipe, a 256x256 grid of rays is traced with ray
// queries from a compute shader, and every ray's hit equals a CPU brute-force ray/triangle reference.
#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lavapipe_driver.h"
#include "native_renderer/native_rt.h"
#include "native_renderer/rt_geometry.h"
#include "native_renderer/rt_scene.h"
#include "spirv_tools.h"

namespace {

using namespace aerolith::native;

// 256 * 256 = 65536 rays fill exactly 1024 workgroups of 64. Keep the product a multiple of 64,
// because the dispatch divides and drops any remainder.
constexpr uint32_t kGrid = 256;

// One bottom-level geometry as the capture hands it to a structure build.
struct Mesh {
  std::vector<uint8_t> vertices;  // the vertex buffer's bytes
  // Counted in bytes, not vertices. Both parts of the character structure share one buffer and
  // differ in this offset.
  uint32_t vertex_offset = 0;     // first vertex in it
  // The default is three packed floats; character records use 32 bytes, with the position inside
  // the record reached through vertex_offset.
  uint32_t stride = 12;
  uint32_t vertex_count = 0;
  std::vector<uint8_t> indices;  // empty: non-indexed
  bool index16 = false;
  uint32_t triangles = 0;
  bool has_transform = false;  // a geometry transform of the structure build (the cape's)
  // Three rows of four, row-major, with the translation in the last column. It is applied before
  // the instance transform.
  float transform[12] = {};
  // Returns the position as stored. The geometry transform is not applied here, so each caller
  // that needs structure space applies it itself.
  float Pos(uint32_t v, int a) const {
    float f;
    std::memcpy(&f, vertices.data() + vertex_offset + v * stride + a * 4, 4);
    return f;
  }
  uint32_t Index(uint32_t i) const {
    // Without an index buffer the vertices are taken in order, so triangle p uses vertices 3p, 3p
    // + 1 and 3p + 2.
    if (indices.empty()) return i;
    if (index16) {
      uint16_t v;
      std::memcpy(&v, indices.data() + i * 2, 2);
      return v;
    }
    uint32_t v;
    std::memcpy(&v, indices.data() + i * 4, 4);
    return v;
  }
};

// A height field drawn as one strip per row (restart between rows), as the game's terrain-like meshes are.
Mesh StripMesh(uint32_t n, float size, float phase) {
  Mesh mesh;
  std::vector<float> v;
  // Both loops include n, giving (n + 1) * (n + 1) vertices for n * n cells; n = 24 makes 625
  // vertices.
  for (uint32_t y = 0; y <= n; ++y) {
    for (uint32_t x = 0; x <= n; ++x) {
      const float fx = size * x / n, fy = size * y / n;
      v.insert(v.end(), {fx, fy, 2.0f * std::sin(fx * 0.3f + phase) * std::cos(fy * 0.2f)});
    }
  }
  std::vector<uint32_t> strip;
  for (uint32_t y = 0; y < n; ++y) {
    for (uint32_t x = 0; x <= n; ++x) {
      // Alternates between row y and row y + 1. A row holds 2 * (n + 1) indices and makes 2n
      // triangles: for n = 24, 50 indices and 48 triangles, or 1152 triangles in the whole mesh.
      strip.push_back(y * (n + 1) + x);
      strip.push_back((y + 1) * (n + 1) + x);
    }
    // Ends the row so that no triangles join its right edge to the left edge of the next. The one
    // after the last row starts an empty run, which adds nothing.
    strip.push_back(0xFFFFFFFF);
  }
  // The structure build takes triangle lists, so the strip goes through the same conversion as a
  // captured draw. That puts the converter's output under the ray test too.
  const std::vector<uint32_t> list = RtStripToList(strip, 0xFFFFFFFF, 0xFFFFFFFF);
  mesh.vertices.resize(v.size() * 4);
  std::memcpy(mesh.vertices.data(), v.data(), mesh.vertices.size());
  mesh.vertex_count = uint32_t(v.size() / 3);
  mesh.indices.resize(list.size() * 4);
  std::memcpy(mesh.indices.data(), list.data(), mesh.indices.size());
  // Taken from the converted list; the strip's own length would give a wrong count because of
  // shared vertices and restarts.
  mesh.triangles = uint32_t(list.size() / 3);
  return mesh;
}

// The world-to-light rows of the frame's first cascade, and the camera, of the captured frame.
constexpr float kLight[12] = {0.02f, 0.0f, 0.005f, 0.5f, 0.0f, 0.02f, 0.0f, 0.25f, -0.004f, 0.0f, 0.016f, 0.4f};
// GridRays uses the same three numbers as its eye, so the rays start at the camera that the cape
// offsets are measured from.
constexpr float kCamera[3] = {5.3f, -35.1f, 30.7f};

// A cylinder around `base` in world space, as triangles.
std::vector<std::array<float, 3>> Cylinder(const float base[3], float radius, float height, int bands) {
  // Only the side wall is made, without caps. A band is one quad of two triangles, so 12 bands
  // give 72 vertices and 24 triangles.
  std::vector<std::array<float, 3>> v;
  for (int i = 0; i < bands; ++i) {
    const float a0 = 6.2831853f * i / bands, a1 = 6.2831853f * (i + 1) / bands;
    const std::array<float, 3> p[4] = {
        {base[0] + radius * std::cos(a0), base[1] + radius * std::sin(a0), base[2]},
        {base[0] + radius * std::cos(a1), base[1] + radius * std::sin(a1), base[2]},
        {base[0] + radius * std::cos(a1), base[1] + radius * std::sin(a1), base[2] + height},
        {base[0] + radius * std::cos(a0), base[1] + radius * std::sin(a0), base[2] + height}};
    // Splits the quad along its 0-2 diagonal and repeats the shared corners, because stream output
    // writes whole triangles without an index buffer.
    for (int t : {0, 1, 2, 0, 2, 3}) v.push_back(p[t]);
  }
  return v;
}

// The frame's character vertex buffer as stream output leaves it: 32-byte records, texture coordinate first; a
// character's second element is its light-space position (KXLIGHT), the cape's the offset from the vertex to the
// camera (TEXCOORD1). Returns the buffer and fills the two draws' records of it.
std::vector<uint8_t> CharacterRecords(const std::vector<std::array<float, 3>>& body,
                                      const std::vector<std::array<float, 3>>& cape,
                                      std::vector<RtCharacterDraw>& draws) {
  // Eight floats make one 32-byte record: four for the texture coordinate, then four for the
  // position element, which therefore begins at byte 16.
  std::vector<float> records;
  for (const auto& p : body) {
    float l[3];
    for (int r = 0; r < 3; ++r) {
      // World to light by the cascade rows, as the character's shader output would have it. The
      // instance transform later undoes this step.
      l[r] = kLight[r * 4] * p[0] + kLight[r * 4 + 1] * p[1] + kLight[r * 4 + 2] * p[2] + kLight[r * 4 + 3];
    }
    records.insert(records.end(), {0.25f, 0.5f, 0.0f, 1.0f, l[0], l[1], l[2], 1.0f});
  }
  for (const auto& p : cape) {
    // The offset is camera minus vertex, so the vertex is camera minus offset. RtCapeTransform has
    // to fold that sign change and the light rows into one matrix.
    records.insert(records.end(),
                   {0.5f, 0.5f, 0.0f, 1.0f, kCamera[0] - p[0], kCamera[1] - p[1], kCamera[2] - p[2], 0.0f});
  }
  RtCharacterDraw character;
  character.offset = 0;
  character.vertex_count = uint32_t(body.size());
  RtCharacterDraw cloth;
  // The cape's records follow the body's directly: 72 body vertices put it at byte 72 * 32 = 2304.
  cloth.offset = body.size() * 32;
  cloth.vertex_count = uint32_t(cape.size());
  cloth.has_transform = true;
  // Brings the cape into the same light space as the body. One instance transform can then place
  // both geometries of the structure.
  RtCapeTransform(kLight, kCamera, cloth.transform);
  draws = {character, cloth};
  std::vector<uint8_t> bytes(records.size() * 4);
  std::memcpy(bytes.data(), records.data(), bytes.size());
  return bytes;
}

Mesh CubeMesh(const RtTestCube& cube) {
  Mesh mesh;
  mesh.vertices.resize(sizeof(cube.vertices));
  std::memcpy(mesh.vertices.data(), cube.vertices.data(), sizeof(cube.vertices));
  mesh.vertex_count = 8;
  mesh.indices.resize(sizeof(cube.indices));
  std::memcpy(mesh.indices.data(), cube.indices.data(), sizeof(cube.indices));
  // The cube is the only mesh here with 16-bit indices, so it covers the short path of Mesh::Index
  // and of the Vulkan build.
  mesh.index16 = true;
  mesh.triangles = 12;
  return mesh;
}

// What both tracers share: Reference walks it on the CPU, and the test turns the same meshes and
// instances into Vulkan structures.
struct Scene {
  std::vector<std::vector<Mesh>> structures;               // the geometries of each bottom-level structure
  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> instances;  // AccelerationStructure = structure index + 1 until placed
};

// The scene as the capture hands it to the structure builds: city meshes placed by the city list build, the
// character structure from the frame's character draws (body and cape), the character instance, and the cube.
Scene CapturedScene() {
  Scene scene;
  // The order of these pushes is a contract: mesh key and structure number are both the position
  // plus one, so the large strip is 1, the small strip 2 and the cube 3.
  scene.structures.push_back({StripMesh(24, 40.0f, 0.0f)});
  scene.structures.push_back({StripMesh(10, 12.0f, 1.0f)});
  const float centre[3] = {20, 20, 6};
  scene.structures.push_back({CubeMesh(MakeRtTestCube(centre))});

  // City copies placed as K = 2 instanced draws place them, stored and listed by the city scene.
  RtCityScene city;
  // The second k + 1 stands where a structure's GPU address would be. It travels through the city
  // lists into AccelerationStructure, where Reference and the Vulkan test look it up.
  for (uint64_t k = 0; k < scene.structures.size(); ++k) city.AddMesh(k + 1, RtCityMesh{k + 1});
  std::vector<float> c(256 * 4, 0.0f);
  // For each copy the first register is the position and the second a direction in the xy plane.
  // (0.8, 0.6) and (0.6, -0.8) have length one, so the copies are turned but not scaled.
  const float copies[3][2][4] = {{{0, 0, 0, 0}, {1, 0, 0, 0}},
                                 {{45, 5, -1, 0}, {0.8f, 0.6f, 0, 0}},
                                 {{-30, 10, 1, 0}, {0.6f, -0.8f, 0, 0}}};
  // Two registers for each copy from c100 on: copy 0 in c100 and c101, copy 1 in c102 and c103,
  // copy 2 in c104 and c105.
  for (int k = 0; k < 3; ++k) std::memcpy(&c[(100 + 2 * k) * 4], copies[k], sizeof(copies[k]));
  for (uint32_t k = 0; k < 3; ++k) {
    RtCityInstance instance;
    // Copies 0 and 1 share the large strip and copy 2 uses the small one, so the scene has both a
    // structure placed twice and distinct structures.
    instance.mesh_key = k == 2 ? 2 : 1;
    RtCopyTransform(c.data(), 100, 2, k, instance.transform);
    instance.sources = 4;
    city.AddInstance(instance, nullptr, 1);
  }
  RtCityInstance cube;
  cube.mesh_key = 3;
  // The cube's vertices are already built around their centre in the world, so its instance must
  // not move them again.
  const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  std::memcpy(cube.transform, identity, sizeof(identity));
  cube.sources = 1;
  city.AddInstance(cube, nullptr, 1);
  RtCityFrame frame;
  // The same swap as in the AddInstance calls above, so the list build treats the stored instances
  // as this frame's.
  frame.swap = 1;
  std::vector<RtInstanceMaterial> records;
  city.BuildLists(frame, scene.instances, records);

  // The characters: the body in light space, the cape relative to the camera with its geometry transform; the
  // structure is placed by the light-to-world matrix (the inverse of the cascade rows).
  const float body_base[3] = {10, 12, 0}, cape_base[3] = {14, 9, 1};
  std::vector<RtCharacterDraw> draws;
  // Both shapes are kept in world space as well. They are what the placed vertices are compared
  // with at the end of this function.
  const auto body = Cylinder(body_base, 2.0f, 6.0f, 12), cape = Cylinder(cape_base, 1.5f, 3.0f, 9);
  const std::vector<uint8_t> buffer = CharacterRecords(body, cape, draws);
  const std::vector<D3D12_RAYTRACING_GEOMETRY_DESC> geometry = RtCharacterGeometry(draws, 0, 0, {});
  std::vector<Mesh> parts;
  for (size_t i = 0; i < geometry.size(); ++i) {
    Mesh part;
    // Each part holds the whole shared buffer and finds its records by offset, just as the two
    // geometry descriptions point into one character buffer.
    part.vertices = buffer;
    part.vertex_offset = uint32_t(geometry[i].Triangles.VertexBuffer.StartAddress);  // buffer address 0 above
    part.stride = uint32_t(geometry[i].Triangles.VertexBuffer.StrideInBytes);
    part.vertex_count = geometry[i].Triangles.VertexCount;
    part.triangles = part.vertex_count / 3;
    // Relies on RtCharacterGeometry giving its descriptions in the order of the draws: entry i of
    // both lists must be the same draw.
    part.has_transform = draws[i].has_transform;
    std::memcpy(part.transform, draws[i].transform, sizeof(part.transform));
    parts.push_back(part);
  }
  scene.structures.push_back(parts);
  float light4[16], inverse[16];
  std::memcpy(light4, kLight, sizeof(kLight));
  // Completes the 3x4 rows to a square matrix with a last row of 0, 0, 0, 1, which the 4x4
  // inversion needs.
  light4[12] = light4[13] = light4[14] = 0.0f;
  light4[15] = 1.0f;
  EXPECT_TRUE(InvertMatrix4x4(light4, inverse));
  // Must follow the push above: size() is then 4, the number of the character structure under the
  // position-plus-one rule.
  RtAppendCharacters(draws, inverse, scene.structures.size(), nullptr, nullptr, scene.instances, records);
  // Records, geometry transform and instance transform take every character vertex back to where it is in the
  // world (so the reference below traces the world the game drew, not only the transforms it was given).
  const D3D12_RAYTRACING_INSTANCE_DESC& placed = scene.instances.back();
  for (size_t part = 0; part < 2; ++part) {
    const Mesh& mesh = scene.structures.back()[part];
    const auto& world = part == 0 ? body : cape;
    for (uint32_t v = 0; v < mesh.vertex_count; ++v) {
      // The check works in double, so its own rounding stays far below the tolerance of 0.001 and
      // what it measures is the error of the float transforms.
      double m[3] = {mesh.Pos(v, 0), mesh.Pos(v, 1), mesh.Pos(v, 2)}, t[3];
      if (mesh.has_transform) {
        for (int r = 0; r < 3; ++r) {
          t[r] = mesh.transform[r * 4] * m[0] + mesh.transform[r * 4 + 1] * m[1] + mesh.transform[r * 4 + 2] * m[2] +
                 mesh.transform[r * 4 + 3];
        }
        std::memcpy(m, t, sizeof(m));
      }
      for (int r = 0; r < 3; ++r) {
        const double w = placed.Transform[r][0] * m[0] + placed.Transform[r][1] * m[1] +
                         placed.Transform[r][2] * m[2] + placed.Transform[r][3];
        EXPECT_NEAR(w, world[v][r], 1e-3) << "part " << part << " vertex " << v;
      }
    }
  }
  // Three copies and the cube take records 0 to 3, so the first character record, and with it the
  // instance ID, is 4.
  EXPECT_EQ(placed.InstanceID, 4u) << "after the four city records";
  return scene;
}

// Copied to the GPU as raw bytes, so the field order has to match Ray in the shader. Under std430
// a vec3 followed by a float fills 16 bytes, which makes 32 in all.
struct Ray {
  float origin[3], tmin, dir[3], tmax;
};
// Read straight from the shader's output buffer. The three padding words bring it to the eight
// 4-byte fields of the GLSL struct; without them the array elements would drift apart.
struct Hit {
  int32_t hit = 0;
  uint32_t instance = 0, primitive = 0;
  float t = 0;
  uint32_t geometry = 0, pad[3] = {};
};

std::vector<Ray> GridRays() {
  std::vector<Ray> rays;
  const float eye[3] = {5.3f, -35.1f, 30.7f};
  for (uint32_t y = 0; y < kGrid; ++y) {
    for (uint32_t x = 0; x < kGrid; ++x) {
      // Takes the centre of each grid cell and maps it to -1 to 1; for x = 0 that is 0.5 / 256 * 2
      // - 1, about -0.996.
      const float u = (x + 0.5f) / kGrid * 2 - 1, v = (y + 0.5f) / kGrid * 2 - 1;
      // Looks along +y and mostly downwards. The z part runs from about -1.15 to 0.05, so the
      // topmost rows rise above the horizon and can miss the scene.
      float d[3] = {u * 0.9f + 0.1f, 1.0f, -0.55f + v * 0.6f};
      const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      // The direction has length one, so t is a distance in world units and the hit tolerances can
      // be read as distances.
      Ray r{{eye[0], eye[1], eye[2]}, 0.01f, {d[0] / len, d[1] / len, d[2] / len}, 1000.0f};
      rays.push_back(r);
    }
  }
  return rays;
}

// Nearest hit over every triangle of every instance (double precision); `tie` is set when another triangle is hit
// within a hair of the nearest one (a shared edge), where either answer is right.
Hit Reference(const Scene& scene, const Ray& ray, bool& tie) {
  Hit best;
  // Starting from tmax means the first accepted hit always counts as nearer, and `second` then
  // holds the previous best distance.
  double best_t = ray.tmax, second = 1e30;
  tie = false;
  for (uint32_t i = 0; i < scene.instances.size(); ++i) {
    const auto& inst = scene.instances[i];
    // Undoes the plus one of the structure number. This works only while scene.instances still
    // holds those numbers and not GPU addresses.
    const std::vector<Mesh>& parts = scene.structures[inst.AccelerationStructure - 1];
    for (uint32_t g = 0; g < parts.size(); ++g) {
    const Mesh& mesh = parts[g];
    for (uint32_t p = 0; p < mesh.triangles; ++p) {
      double w[3][3];
      for (int k = 0; k < 3; ++k) {
        const uint32_t v = mesh.Index(p * 3 + k);
        double m[3] = {mesh.Pos(v, 0), mesh.Pos(v, 1), mesh.Pos(v, 2)};
        // The geometry transform comes first and the instance transform after it, the order in
        // which a structure build and a trace combine them. Swapping them would misplace the cape.
        if (mesh.has_transform) {
          double t[3];
          for (int r = 0; r < 3; ++r) {
            t[r] = mesh.transform[r * 4] * m[0] + mesh.transform[r * 4 + 1] * m[1] + mesh.transform[r * 4 + 2] * m[2] +
                   mesh.transform[r * 4 + 3];
          }
          std::memcpy(m, t, sizeof(m));
        }
        for (int r = 0; r < 3; ++r) {
          w[k][r] = double(inst.Transform[r][0]) * m[0] + double(inst.Transform[r][1]) * m[1] +
                    double(inst.Transform[r][2]) * m[2] + inst.Transform[r][3];
        }
      }
      double e1[3], e2[3], s[3], pv[3], q[3];
      for (int r = 0; r < 3; ++r) {
        // Two edges from corner 0 and the vector from that corner to the ray origin are the inputs
        // of the Möller-Trumbore test that follows.
        e1[r] = w[1][r] - w[0][r];
        e2[r] = w[2][r] - w[0][r];
        s[r] = ray.origin[r] - w[0][r];
      }
      const double* d0 = nullptr;
      double d[3] = {ray.dir[0], ray.dir[1], ray.dir[2]};
      d0 = d;
      pv[0] = d0[1] * e2[2] - d0[2] * e2[1];
      pv[1] = d0[2] * e2[0] - d0[0] * e2[2];
      pv[2] = d0[0] * e2[1] - d0[1] * e2[0];
      const double det = e1[0] * pv[0] + e1[1] * pv[1] + e1[2] * pv[2];
      // A determinant near zero means the ray runs parallel to the triangle or the triangle has no
      // area. Skipping it avoids the division below. The sign is not tested, so both faces count,
      // as in the shader, which sets no culling flag.
      if (std::fabs(det) < 1e-14) continue;
      const double inv = 1.0 / det;
      const double bu = (s[0] * pv[0] + s[1] * pv[1] + s[2] * pv[2]) * inv;
      // The small slack keeps a ray that meets a shared edge from slipping between both triangles
      // through rounding.
      if (bu < -1e-7 || bu > 1 + 1e-7) continue;
      q[0] = s[1] * e1[2] - s[2] * e1[1];
      q[1] = s[2] * e1[0] - s[0] * e1[2];
      q[2] = s[0] * e1[1] - s[1] * e1[0];
      const double bv = (d0[0] * q[0] + d0[1] * q[1] + d0[2] * q[2]) * inv;
      if (bv < -1e-7 || bu + bv > 1 + 1e-7) continue;
      const double t = (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) * inv;
      // The same interval the shader passes to the ray query, so neither side reports hits the
      // other would ignore.
      if (t < ray.tmin || t > ray.tmax) continue;
      // Marks a hit within 0.00001 of an edge in barycentric terms, where the device may rightly
      // name the neighbouring triangle.
      const bool edge = bu < 1e-5 || bv < 1e-5 || bu + bv > 1 - 1e-5;
      if (t < best_t) {
        // The former nearest becomes the runner-up before it is overwritten. The final tie check
        // needs both distances.
        second = best_t;
        best_t = t;
        // Stores the InstanceID, not the loop index i, because the shader reports the custom
        // index. The primitive number counts within its own geometry.
        best = {1, inst.InstanceID, p, float(t), g};
        tie = edge;
      } else if (t < second) {
        second = t;
      }
    }
    }
  }
  // The allowed gap grows with distance but never falls below 0.0001: for a nearest hit at 40, a
  // second triangle within 0.004 makes a tie.
  if (best.hit && std::fabs(second - best_t) < 1e-4 * std::max(1.0, best_t)) tie = true;
  return best;
}

// The opaque flag lets the query commit triangle hits itself, so the loop body can stay empty. A
// ray that hits nothing writes an all-zero Hit, the same as the default value Reference returns
// for a miss.
constexpr const char* kShader = R"(#version 460
#extension GL_EXT_ray_query : require
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
struct Ray { vec3 origin; float tmin; vec3 dir; float tmax; };
struct Hit { int hit; uint instance; uint primitive; float t; uint geometry; uint pad0; uint pad1; uint pad2; };
layout(std430, set = 0, binding = 1) readonly buffer Rays { Ray rays[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Hits { Hit hits[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= rays.length()) return;
  rayQueryEXT q;
  rayQueryInitializeEXT(q, scene, gl_RayFlagsOpaqueEXT, 0xFF, rays[i].origin, rays[i].tmin, rays[i].dir,
                        rays[i].tmax);
  while (rayQueryProceedEXT(q)) {}
  Hit h = Hit(0, 0u, 0u, 0.0, 0u, 0u, 0u, 0u);
  if (rayQueryGetIntersectionTypeEXT(q, true) == gl_RayQueryCommittedIntersectionTriangleEXT) {
    h.hit = 1;
    h.instance = uint(rayQueryGetIntersectionInstanceCustomIndexEXT(q, true));
    h.primitive = uint(rayQueryGetIntersectionPrimitiveIndexEXT(q, true));
    h.t = rayQueryGetIntersectionTEXT(q, true);
    h.geometry = uint(rayQueryGetIntersectionGeometryIndexEXT(q, true));
  }
  hits[i] = h;
}
)";

// Expands to an ASSERT, which returns from the enclosing function on failure, so it can be used
// only in functions that return void.
#define VK_OK(expr) ASSERT_EQ((expr), VK_SUCCESS) << #expr

VkBool32 VKAPI_PTR CountMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
                                const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
  // The severity bits grow with importance, so one comparison takes in warnings and errors.
  if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
    static_cast<std::vector<std::string>*>(user)->push_back(data->pMessage ? data->pMessage : "");
  }
  // VK_FALSE tells the layer to let the call that raised the message carry on; the collected text
  // is judged in TearDown.
  return VK_FALSE;
}

// Owns the Vulkan objects of one test. Objects are stored in members as they are created, so
// TearDown can release them even when the test body stops at a failed assertion.
class RayQueryTest : public ::testing::Test {
 protected:
  struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // Stays mapped for the buffer's whole life; inputs are written and hits are read through it
    // without staging copies.
    void* mapped = nullptr;
    VkDeviceAddress address = 0;
  };

  void SetUp() override {
    // Comes before vkCreateInstance, since the choice of driver has to be in place when the Vulkan
    // loader starts looking for one.
    ziv::test::SelectLavapipeDriver();
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_2;
    const char* layer = "VK_LAYER_KHRONOS_validation";
    const char* ext = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    VkDebugUtilsMessengerCreateInfoEXT messenger{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messenger.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    messenger.pfnUserCallback = CountMessage;
    messenger.pUserData = &messages_;
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pNext = &messenger;
    ici.pApplicationInfo = &app;
    ici.enabledLayerCount = 1;
    ici.ppEnabledLayerNames = &layer;
    ici.enabledExtensionCount = 1;
    ici.ppEnabledExtensionNames = &ext;
    VK_OK(vkCreateInstance(&ici, nullptr, &instance_));
    uint32_t count = 1;
    VkResult listed = vkEnumeratePhysicalDevices(instance_, &count, &physical_);
    // With room for one device the call returns VK_INCOMPLETE if there are more, and the first one
    // is still filled in, so both results are accepted.
    ASSERT_TRUE(listed == VK_SUCCESS || listed == VK_INCOMPLETE);
    ASSERT_EQ(count, 1u) << ziv::test::LavapipeStatus();
    VkPhysicalDeviceAccelerationStructureFeaturesKHR as{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
    VkPhysicalDeviceRayQueryFeaturesKHR rq{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
    VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    as.pNext = &rq;
    // The query structures form one chain from features through as and rq to v12, so a single call
    // fills all three.
    rq.pNext = &v12;
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.pNext = &as;
    vkGetPhysicalDeviceFeatures2(physical_, &features);
    if (!as.accelerationStructure || !rq.rayQuery || !v12.bufferDeviceAddress) {
      // Skipping leaves device_ null and the test body does not run, but TearDown does, which is
      // why it checks the handle first.
      GTEST_SKIP() << "the software device has no acceleration structures or ray queries (Mesa 25 has them)";
    }
    // A second chain with only the needed features set. Passing the queried structures on would
    // enable everything the driver happens to report.
    VkPhysicalDeviceAccelerationStructureFeaturesKHR as_on{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
    as_on.accelerationStructure = VK_TRUE;
    VkPhysicalDeviceRayQueryFeaturesKHR rq_on{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
    rq_on.rayQuery = VK_TRUE;
    VkPhysicalDeviceVulkan12Features v12_on{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    v12_on.bufferDeviceAddress = VK_TRUE;
    as_on.pNext = &rq_on;
    rq_on.pNext = &v12_on;
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue.queueFamilyIndex = 0;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    // The deferred host operations extension is listed because the acceleration structure
    // extension depends on it, though no deferred operation is used here.
    const char* extensions[] = {VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME, VK_KHR_RAY_QUERY_EXTENSION_NAME,
                                VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME};
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dci.pNext = &as_on;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &queue;
    dci.enabledExtensionCount = 3;
    dci.ppEnabledExtensionNames = extensions;
    VK_OK(vkCreateDevice(physical_, &dci, nullptr, &device_));
    vkGetDeviceQueue(device_, 0, 0, &queue_);
    // Functions of device extensions are fetched by name at run time; they are valid only for this
    // device and only after it was created with the extensions enabled.
    get_sizes_ = reinterpret_cast<PFN_vkGetAccelerationStructureBuildSizesKHR>(
        vkGetDeviceProcAddr(device_, "vkGetAccelerationStructureBuildSizesKHR"));
    create_as_ = reinterpret_cast<PFN_vkCreateAccelerationStructureKHR>(
        vkGetDeviceProcAddr(device_, "vkCreateAccelerationStructureKHR"));
    destroy_as_ = reinterpret_cast<PFN_vkDestroyAccelerationStructureKHR>(
        vkGetDeviceProcAddr(device_, "vkDestroyAccelerationStructureKHR"));
    build_ = reinterpret_cast<PFN_vkCmdBuildAccelerationStructuresKHR>(
        vkGetDeviceProcAddr(device_, "vkCmdBuildAccelerationStructuresKHR"));
    as_address_ = reinterpret_cast<PFN_vkGetAccelerationStructureDeviceAddressKHR>(
        vkGetDeviceProcAddr(device_, "vkGetAccelerationStructureDeviceAddressKHR"));
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    VK_OK(vkCreateCommandPool(device_, &pci, nullptr, &pool_));
  }

  void TearDown() override {
    if (device_) {
      vkDeviceWaitIdle(device_);
      // Structures go before the buffers that hold their storage, and both only after the device
      // is idle. The device itself goes last among its objects.
      for (VkAccelerationStructureKHR s : structures_) destroy_as_(device_, s, nullptr);
      for (Buffer& b : buffers_) {
        vkDestroyBuffer(device_, b.buffer, nullptr);
        vkFreeMemory(device_, b.memory, nullptr);
      }
      if (pipeline_) vkDestroyPipeline(device_, pipeline_, nullptr);
      if (layout_) vkDestroyPipelineLayout(device_, layout_, nullptr);
      if (set_layout_) vkDestroyDescriptorSetLayout(device_, set_layout_, nullptr);
      if (descriptor_pool_) vkDestroyDescriptorPool(device_, descriptor_pool_, nullptr);
      if (shader_) vkDestroyShaderModule(device_, shader_, nullptr);
      vkDestroyCommandPool(device_, pool_, nullptr);
      vkDestroyDevice(device_, nullptr);
    }
    if (instance_) vkDestroyInstance(instance_, nullptr);
    // Checked after the instance is destroyed, because destroying it can still report messages.
    // front() is evaluated only when the check fails, and then the list is not empty.
    EXPECT_TRUE(messages_.empty()) << messages_.front();
  }

  // Makes a host-visible buffer, maps it, optionally fills it and looks up its GPU address. The
  // fixture keeps ownership; callers get a reference and must not free it.
  Buffer& MakeBuffer(VkDeviceSize size, VkBufferUsageFlags usage, const void* bytes = nullptr) {
    Buffer b;
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Vulkan does not allow a buffer of size zero, so small requests are raised to 16 bytes. The
    // copy below still uses the requested size and does not read past the source.
    bci.size = std::max<VkDeviceSize>(size, 16);
    bci.usage = usage | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    EXPECT_EQ(vkCreateBuffer(device_, &bci, nullptr, &b.buffer), VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device_, b.buffer, &req);
    VkPhysicalDeviceMemoryProperties props;
    vkGetPhysicalDeviceMemoryProperties(physical_, &props);
    uint32_t type = 0;
    // Coherent memory makes explicit flushes after writes and invalidation before reads
    // unnecessary.
    const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // Looks for the first memory type that the buffer allows and that has both wanted properties;
    // one of the two alone is not enough.
    while (type < props.memoryTypeCount &&
           !((req.memoryTypeBits & (1u << type)) && (props.memoryTypes[type].propertyFlags & want) == want)) {
      ++type;
    }
    VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    // Required for memory behind a buffer with the device-address usage, which each buffer made
    // here has.
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.pNext = &flags;
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = type;
    EXPECT_EQ(vkAllocateMemory(device_, &mai, nullptr, &b.memory), VK_SUCCESS);
    vkBindBufferMemory(device_, b.buffer, b.memory, 0);
    vkMapMemory(device_, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped);
    if (bytes) std::memcpy(b.mapped, bytes, size);
    VkBufferDeviceAddressInfo info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    info.buffer = b.buffer;
    b.address = vkGetBufferDeviceAddress(device_, &info);
    buffers_.push_back(b);
    return buffers_.back();
  }

  // Builds one structure and waits; returns it.
  VkAccelerationStructureKHR BuildStructure(VkAccelerationStructureTypeKHR type,
                                            const std::vector<VkAccelerationStructureGeometryKHR>& geometry,
                                            const std::vector<uint32_t>& primitives) {
    VkAccelerationStructureBuildGeometryInfoKHR info{
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    info.type = type;
    info.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
    info.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    info.geometryCount = uint32_t(geometry.size());
    info.pGeometries = geometry.data();
    VkAccelerationStructureBuildSizesInfoKHR sizes{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
    // Sizes depend on the geometry layout and the primitive counts, so this can run before the
    // destination and scratch buffers exist. They are filled in further down.
    get_sizes_(device_, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &info, primitives.data(), &sizes);
    Buffer& storage = MakeBuffer(sizes.accelerationStructureSize, VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR);
    // Needed only while the build runs, but kept in buffers_ until TearDown like the rest.
    Buffer& scratch = MakeBuffer(sizes.buildScratchSize, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    VkAccelerationStructureCreateInfoKHR create{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
    create.buffer = storage.buffer;
    create.size = sizes.accelerationStructureSize;
    create.type = type;
    VkAccelerationStructureKHR structure = VK_NULL_HANDLE;
    EXPECT_EQ(create_as_(device_, &create, nullptr, &structure), VK_SUCCESS);
    structures_.push_back(structure);
    info.dstAccelerationStructure = structure;
    info.scratchData.deviceAddress = scratch.address;
    std::vector<VkAccelerationStructureBuildRangeInfoKHR> range;
    // One range for each geometry, in the same order. The offsets are zero because a mesh's own
    // offset is already part of its vertex address.
    for (uint32_t count : primitives) range.push_back({count, 0, 0, 0});
    // The build command expects one pointer to a range array for each structure; with a single
    // structure, the address of this pointer serves as that outer array.
    const VkAccelerationStructureBuildRangeInfoKHR* ranges = range.data();
    Run([&](VkCommandBuffer cmd) { build_(cmd, 1, &info, &ranges); });
    return structure;
  }

  // Records, submits and waits in one step. When it returns the GPU is done, so a top-level build
  // can use finished bottom levels and the command buffer can be freed.
  void Run(const std::function<void(VkCommandBuffer)>& record) {
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = pool_;
    cai.commandBufferCount = 1;
    VkCommandBuffer cmd;
    ASSERT_EQ(vkAllocateCommandBuffers(device_, &cai, &cmd), VK_SUCCESS);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cmd, &begin);
    record(cmd);
    vkEndCommandBuffer(cmd);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    ASSERT_EQ(vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    vkQueueWaitIdle(queue_);
    vkFreeCommandBuffers(device_, pool_, 1, &cmd);
  }

  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkShaderModule shader_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
  std::deque<Buffer> buffers_;  // MakeBuffer hands out references that must stay valid
  std::vector<VkAccelerationStructureKHR> structures_;
  std::vector<std::string> messages_;
  PFN_vkGetAccelerationStructureBuildSizesKHR get_sizes_ = nullptr;
  PFN_vkCreateAccelerationStructureKHR create_as_ = nullptr;
  PFN_vkDestroyAccelerationStructureKHR destroy_as_ = nullptr;
  PFN_vkCmdBuildAccelerationStructuresKHR build_ = nullptr;
  PFN_vkGetAccelerationStructureDeviceAddressKHR as_address_ = nullptr;
};

// Builds a bottom-level structure for each entry of the scene, then the top level from the
// captured instances, traces the grid, and compares each hit with the CPU reference.
TEST_F(RayQueryTest, CapturedSceneHitsEqualTheCpuReference) {
  const Scene scene = CapturedScene();
  const VkBufferUsageFlags input = VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR;
  std::vector<VkDeviceAddress> blas;
  for (const std::vector<Mesh>& parts : scene.structures) {
  std::vector<VkAccelerationStructureGeometryKHR> geometries;
  std::vector<uint32_t> primitives;
  for (const Mesh& mesh : parts) {
    Buffer& vertices = MakeBuffer(mesh.vertices.size(), input, mesh.vertices.data());
    VkAccelerationStructureGeometryKHR geometry{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    geometry.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
    // Opaque geometry raises no candidate hits for the shader to confirm, matching the ray flag
    // and the empty loop in kShader.
    geometry.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
    auto& tri = geometry.geometry.triangles;
    tri.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
    tri.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
    tri.vertexData.deviceAddress = vertices.address + mesh.vertex_offset;
    tri.vertexStride = mesh.stride;
    // The highest vertex index that may be used, not a count, hence the minus one.
    tri.maxVertex = mesh.vertex_count - 1;
    tri.indexType = VK_INDEX_TYPE_NONE_KHR;
    if (!mesh.indices.empty()) {
      Buffer& indices = MakeBuffer(mesh.indices.size(), input, mesh.indices.data());
      tri.indexType = mesh.index16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32;
      tri.indexData.deviceAddress = indices.address;
    }
    if (mesh.has_transform) {
      // The same 3x4 row-major layout as the capture's geometry transform.
      static_assert(sizeof(VkTransformMatrixKHR) == sizeof(mesh.transform));
      // The transform is read by the GPU during the build, so it needs a buffer of its own that
      // lives at least until the build has finished.
      Buffer& transform = MakeBuffer(sizeof(mesh.transform), input, mesh.transform);
      tri.transformData.deviceAddress = transform.address;
    }
    geometries.push_back(geometry);
    // Triangles, not indices or vertices: this is the primitive count handed to both the size
    // query and the build range.
    primitives.push_back(mesh.triangles);
  }
    const VkAccelerationStructureKHR s =
        BuildStructure(VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, geometries, primitives);
    VkAccelerationStructureDeviceAddressInfoKHR info{
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR};
    info.accelerationStructure = s;
    // Addresses are collected in structure order, so structure number n is found at blas[n - 1].
    blas.push_back(as_address_(device_, &info));
  }
  // The instance descriptions as the capture wrote them; only the structure address is the Vulkan one (the two
  // layouts are the same 64 bytes).
  static_assert(sizeof(VkAccelerationStructureInstanceKHR) == sizeof(D3D12_RAYTRACING_INSTANCE_DESC));
  // A copy is patched, because Reference still reads scene.instances and needs the structure
  // numbers there.
  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs = scene.instances;
  for (auto& d : descs) d.AccelerationStructure = blas[d.AccelerationStructure - 1];
  Buffer& instances = MakeBuffer(descs.size() * 64, input, descs.data());
  VkAccelerationStructureGeometryKHR top{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
  top.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
  top.geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
  top.geometry.instances.data.deviceAddress = instances.address;
  // For a top-level build the primitive count is the number of instances, here the five captured
  // ones.
  VkAccelerationStructureKHR tlas =
      BuildStructure(VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, {top}, {uint32_t(descs.size())});

  const std::vector<Ray> rays = GridRays();
  Buffer& ray_buffer = MakeBuffer(rays.size() * sizeof(Ray), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, rays.data());
  Buffer& hit_buffer = MakeBuffer(rays.size() * sizeof(Hit), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);

  // The process ID in the name keeps tests running at the same time from overwriting each other's
  // shader files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("rt_query_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "trace.comp") << kShader; }
  std::string log;
  const int status = aerolith::graphics::vulkan::testing::RunProgram(
      {"glslangValidator", "-V", "--target-env", "vulkan1.2", "-o", (dir / "trace.spv").string(),
       (dir / "trace.comp").string()},
      log);
  ASSERT_EQ(status, 0) << log;
  std::ifstream spv(dir / "trace.spv", std::ios::binary);
  std::vector<char> code((std::istreambuf_iterator<char>(spv)), std::istreambuf_iterator<char>());
  // The compiled code has been read into memory by now, so the directory can go before the module
  // is created.
  std::filesystem::remove_all(dir);
  VkShaderModuleCreateInfo smci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  smci.codeSize = code.size();
  smci.pCode = reinterpret_cast<const uint32_t*>(code.data());
  VK_OK(vkCreateShaderModule(device_, &smci, nullptr, &shader_));
  VkDescriptorSetLayoutBinding bindings[3] = {
      {0, VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
  VkDescriptorSetLayoutCreateInfo dslci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  dslci.bindingCount = 3;
  dslci.pBindings = bindings;
  VK_OK(vkCreateDescriptorSetLayout(device_, &dslci, nullptr, &set_layout_));
  VkPipelineLayoutCreateInfo plci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  plci.setLayoutCount = 1;
  plci.pSetLayouts = &set_layout_;
  VK_OK(vkCreatePipelineLayout(device_, &plci, nullptr, &layout_));
  VkComputePipelineCreateInfo cpci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  cpci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT, shader_,
                "main", nullptr};
  cpci.layout = layout_;
  VK_OK(vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &cpci, nullptr, &pipeline_));
  VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1},
                                   {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2}};
  VkDescriptorPoolCreateInfo dpci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  dpci.maxSets = 1;
  dpci.poolSizeCount = 2;
  dpci.pPoolSizes = sizes;
  VK_OK(vkCreateDescriptorPool(device_, &dpci, nullptr, &descriptor_pool_));
  VkDescriptorSetAllocateInfo dsai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  dsai.descriptorPool = descriptor_pool_;
  dsai.descriptorSetCount = 1;
  dsai.pSetLayouts = &set_layout_;
  VkDescriptorSet set;
  VK_OK(vkAllocateDescriptorSets(device_, &dsai, &set));
  VkWriteDescriptorSetAccelerationStructureKHR as_write{
      VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};
  as_write.accelerationStructureCount = 1;
  as_write.pAccelerationStructures = &tlas;
  VkDescriptorBufferInfo ray_info{ray_buffer.buffer, 0, VK_WHOLE_SIZE}, hit_info{hit_buffer.buffer, 0, VK_WHOLE_SIZE};
  VkWriteDescriptorSet writes[3] = {};
  for (int i = 0; i < 3; ++i) {
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstSet = set;
    writes[i].dstBinding = uint32_t(i);
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = bindings[i].descriptorType;
  }
  // An acceleration structure has no field of its own in the write; Vulkan takes it from this
  // chained structure, while the two buffers use pBufferInfo.
  writes[0].pNext = &as_write;
  writes[1].pBufferInfo = &ray_info;
  writes[2].pBufferInfo = &hit_info;
  vkUpdateDescriptorSets(device_, 3, writes, 0, nullptr);
  Run([&](VkCommandBuffer cmd) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout_, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cmd, uint32_t(rays.size() / 64), 1, 1);
  });

  const Hit* hits = static_cast<const Hit*>(hit_buffer.mapped);
  uint32_t hit_count = 0, ties = 0, mismatches = 0;
  // Hits per instance ID (the character instance's ID is its first record's, after the city's), and on the cape.
  std::vector<uint32_t> per_instance(descs.back().InstanceID + 1, 0);
  uint32_t cape_hits = 0;
  for (size_t i = 0; i < rays.size(); ++i) {
    bool tie = false;
    const Hit want = Reference(scene, rays[i], tie);
    const Hit& got = hits[i];
    // This and the counters below use the reference's answer, so the coverage checks at the end do
    // not depend on the device being right.
    hit_count += want.hit;
    if (want.hit && want.instance < per_instance.size()) ++per_instance[want.instance];
    // Geometry 1 of the character structure is the cape. It is counted apart because the body
    // alone could satisfy the per-instance check.
    if (want.hit && want.instance == descs.back().InstanceID && want.geometry == 1) ++cape_hits;
    // For two misses the hit flag is enough. For a hit, instance, geometry and primitive must be
    // equal and the distances close: at t = 40 the limit is 0.004.
    const bool same = got.hit == want.hit &&
                      (!want.hit || (got.instance == want.instance && got.primitive == want.primitive &&
                                     got.geometry == want.geometry &&
                                     std::fabs(got.t - want.t) <= 1e-4f * std::max(1.0f, want.t)));
    // A tie excuses only the naming of another triangle. Both sides must still hit, at distances
    // within 0.001 relative, so a wrong surface further away is still a mismatch.
    if (!same && tie && got.hit == want.hit && std::fabs(got.t - want.t) <= 1e-3f * std::max(1.0f, want.t)) {
      ++ties;  // on a shared edge either triangle is the nearest
      continue;
    }
    // The counter rises for each mismatch, but only the first five are printed, which keeps a
    // broken scene from flooding the log with thousands of lines.
    if (!same && ++mismatches <= 5) {
      ADD_FAILURE() << "ray " << i << ": device hit " << got.hit << " instance " << got.instance << " primitive "
                    << got.primitive << " t " << got.t << "; reference " << want.hit << " " << want.instance << " "
                    << want.primitive << " " << want.t;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // At most 655 of the 65536 rays may be excused, so the tie rule cannot hide a general
  // disagreement.
  EXPECT_LT(ties, rays.size() / 100);
  // The grid sees every kind of captured geometry.
  for (const auto& d : descs) EXPECT_GT(per_instance[d.InstanceID], 0u) << "instance " << d.InstanceID;
  EXPECT_GT(cape_hits, 0u);
  EXPECT_GT(hit_count, rays.size() / 4);
  // Some rays have to miss, so the comparison covers the miss path as well; the lower bound above
  // ensures that the scene fills over a quarter of the grid.
  EXPECT_LT(hit_count, rays.size());
}

}  // namespace
