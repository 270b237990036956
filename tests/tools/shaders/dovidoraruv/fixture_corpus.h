// The fixture corpus: shader containers built from microcode written here, together covering every ALU opcode,
// fetch kind, control-flow shape and constant-table form the translator handles. Every one must translate into
// HLSL that compiles; the compile tests, the benchmark and the fuzzer's seeds all start from it.
#pragma once

#include <string>
#include <vector>

#include "container_encoder.h"

namespace shadesmith::test {

struct Fixture {
  std::string name;
  bool vertex;
  std::vector<uint8_t> bytes;
};

const std::vector<Fixture>& fixtureCorpus();
const Fixture& fixture(const std::string& name);

// The usual pixel-shader layout of the corpus: constants gColor c0, gBlend c1 and the array gPalette c8..c11;
// interpolators TexCoord0 -> r1, Color0 -> r2, Normal1 -> r3; position in r4; colour output 0.
ContainerPlan pixelShaderPlan();

}  // namespace shadesmith::test
