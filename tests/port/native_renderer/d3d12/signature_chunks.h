// ISG1 / OSG1 signature chunks (32-byte elements with a stream field) as the containers of translated shaders
// carry them, and a container that adds them to a DXBC shader of the project's writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/dxbc/dxbc_container.h"

namespace aerolith::native::testing {

struct Signature1Element {
  std::string name;
  uint32_t semantic_index = 0;
  uint32_t system_value = 0;
  uint32_t component_type = 3;  // 32-bit float
  uint32_t reg = 0;
  uint8_t mask = 0xF;
  uint32_t stream = 0;
};

// The chunk's data: count, 8, the elements, the names.
inline std::vector<uint8_t> Signature1Data(const std::vector<Signature1Element>& elements) {
  std::vector<uint8_t> d;
  auto le = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) d.push_back(uint8_t(v >> (8 * i)));
  };
  le(uint32_t(elements.size()));
  le(8);
  uint32_t names = 8 + 32 * uint32_t(elements.size());
  for (const auto& e : elements) {
    le(e.stream), le(names), le(e.semantic_index), le(e.system_value), le(e.component_type), le(e.reg);
    d.push_back(e.mask), d.push_back(e.mask), d.push_back(0), d.push_back(0);
    le(0);
    names += uint32_t(e.name.size() + 1);
  }
  for (const auto& e : elements) {
    d.insert(d.end(), e.name.begin(), e.name.end());
    d.push_back(0);
  }
  while (d.size() % 4) d.push_back(0xAB);
  return d;
}

// A container of the given chunks {fourcc, data} with a valid header and checksum.
inline std::vector<uint8_t> Container(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& chunks) {
  std::vector<uint8_t> c(32 + 4 * chunks.size(), 0);
  std::memcpy(c.data(), "DXBC", 4);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) c[at + i] = uint8_t(v >> (8 * i));
  };
  put(20, 1);
  put(28, uint32_t(chunks.size()));
  for (size_t i = 0; i < chunks.size(); ++i) {
    put(32 + 4 * i, uint32_t(c.size()));
    c.insert(c.end(), chunks[i].first.begin(), chunks[i].first.begin() + 4);
    const uint32_t size = uint32_t(chunks[i].second.size());
    for (int b = 0; b < 4; ++b) c.push_back(uint8_t(size >> (8 * b)));
    c.insert(c.end(), chunks[i].second.begin(), chunks[i].second.end());
  }
  put(24, uint32_t(c.size()));
  const auto sum = ziv::graphics::ComputeDxbcChecksum(c.data(), c.size());
  for (int i = 0; i < 4; ++i) put(4 + 4 * i, sum[i]);
  return c;
}

// The chunks of a container, in order.
inline std::vector<std::pair<std::string, std::vector<uint8_t>>> Chunks(const std::vector<uint8_t>& c) {
  auto le = [&](size_t at) {
    return uint32_t(c[at]) | uint32_t(c[at + 1]) << 8 | uint32_t(c[at + 2]) << 16 | uint32_t(c[at + 3]) << 24;
  };
  std::vector<std::pair<std::string, std::vector<uint8_t>>> chunks;
  for (uint32_t i = 0; i < le(28); ++i) {
    const uint32_t at = le(32 + 4 * i);
    chunks.push_back({std::string(reinterpret_cast<const char*>(&c[at]), 4),
                      std::vector<uint8_t>(c.begin() + at + 8, c.begin() + at + 8 + le(at + 4))});
  }
  return chunks;
}

// `container` with an ISG1 and an OSG1 chunk added (the device reads ISGN / OSGN and passes over them).
inline std::vector<uint8_t> WithSignature1(const std::vector<uint8_t>& container,
                                           const std::vector<Signature1Element>& inputs,
                                           const std::vector<Signature1Element>& outputs) {
  auto chunks = Chunks(container);
  chunks.push_back({"ISG1", Signature1Data(inputs)});
  chunks.push_back({"OSG1", Signature1Data(outputs)});
  return Container(chunks);
}

}  // namespace aerolith::native::testing
