// Fixture programs for the shader tests and benchmarks, built with the test assembler.
#pragma once

#include <cstdint>
#include <vector>

#include "ucode_assembler.h"

namespace ziv::graphics::test {

// A vertex shader with every control-flow kind and both fetch kinds.
inline std::vector<uint32_t> ControlFlowFixture() {
  // The tests compare this program with exact text and addresses, so adding or moving an
  // instruction shifts them. Its 21 control-flow instructions and one of padding fill 11 pairs,
  // which puts the first fetch at slot 11.
  Program p;
  p.Add(CfNop());
  p.Exec(1,
         {Fetch(VertexFetch{.src = 1, .dst = 2, .const_index = 0, .prefetch = 2, .round_index = true, .format = 57,
                            .stride = 3}),
          Fetch(VertexFetch{.dst = 3, .dst_swizzle = "xy01", .is_signed = true, .integer = true, .mini = true,
                            .format = 6, .exp_adjust = -2, .offset = 1},
                true)},
         {.predicate_clean_bit = false});
  p.Exec(3, {}, {.bool_index = 5, .condition = false, .yield = true});
  p.Exec(13, {}, {.bool_index = 6, .condition = true});
  p.Exec(1, {}, {.yield = true});
  p.Exec(5, {}, {.condition = false});
  // Targets count single control-flow instructions, two to a pair: 10 is the first half of pair 5,
  // 12 the first half of pair 6.
  p.Add(CfLoopStart(10, 3, true));
  p.Add(CfLoopEnd(6, 3, true, true));
  p.Add(CfLoopEnd(6, 4));
  p.Add(CfCall(12, Branch::kUnconditional));
  p.Add(CfCall(12, Branch::kBool, 9, false));
  p.Add(CfCall(12, Branch::kPredicate, 0, true));
  p.Add(CfReturn());
  p.Add(CfJump(2, Branch::kBool, 7, true));
  p.Add(CfJump(3, Branch::kPredicate, 0, false));
  p.Add(CfJump(0, Branch::kUnconditional));
  p.Add(CfAlloc(1, 0));
  p.Add(CfAlloc(2, 0));
  p.Add(CfAlloc(3, 4));
  // An opcode without text of its own: the disassembly writes only its address and goes on with
  // the next instruction on the same line.
  p.Add(CfRaw(15, 0));
  // Opcode 2 is the exec that ends the program.
  p.Exec(2, {Op(Alu{.vector_op = 2, .vector_dest = 62, .vector_mask = 0xF, .is_export = true, .src = {R(2), R(2)}})});
  return p.Words();
}

// A pixel shader with texture fetches and the ALU forms.
inline std::vector<uint32_t> FetchAndAluFixture() {
  Program p;
  // Swizzles of fetch sources take two bits per component, lowest first: 0b0100 reads as x, then
  // y. The level-of-detail bias is in sixteenths, so -24 stands for -1.5, and offsets are in
  // halves. The second fetch writes no component, yet it still needs a texture binding.
  p.Exec(1, {Fetch(TextureFetch{.opcode = 1, .src = 0, .dst = 1, .const_index = 2, .src_swizzle = 0b0100,
                                .dst_swizzle = "xyz1"}),
             Fetch(TextureFetch{.opcode = 1, .src = 4, .dst = 5, .const_index = 7, .src_rel = true,
                                .fetch_valid_only = false, .unnormalized = true, .dst_swizzle = "____", .mag = 1,
                                .min = 0, .mip = 2, .aniso = 3, .vol_mag = 1, .vol_min = 0, .use_computed_lod = false,
                                .use_register_lod = true, .predicated = true, .use_register_gradients = true,
                                .lod_bias = -24, .dimension = 2, .offset_x = 1, .offset_y = -2, .offset_z = 3,
                                .pred_cond = true}),
             Fetch(TextureFetch{.opcode = 24, .src = 6, .src_swizzle = 3}),
             Fetch(TextureFetch{.opcode = 19, .dst = 7, .const_index = 2, .dst_swizzle = "x_zw", .dimension = 3,
                                .offset_x = 2, .offset_y = 2, .offset_z = 2}),
             Fetch(TextureFetch{.opcode = 18, .dst = 8, .const_index = 2, .dimension = 0, .offset_y = 2})});
  // The last of these exports covers each mix of the two masks, vector 0x3 and scalar 0x5.
  // Component x is in both and becomes 1, y comes from the vector part, z from the scalar part,
  // and w is in neither and becomes 0.
  p.Exec(1, {Op(Alu{}),
             Op(Alu{.vector_op = 0, .vector_dest = 3, .vector_mask = 0x5, .vector_clamp = true,
                    .src = {AluSource{true, 1, true, false, "wzyx", true}, C(20)}}),
             Op(Alu{.scalar_op = 19, .scalar_dest = 4, .scalar_mask = 2, .scalar_clamp = true,
                    .src = {R(0), R(0), AluSource{true, 9, false, true, "y"}}}),
             Op(Alu{.vector_op = 11, .scalar_op = 0, .vector_dest = 5, .scalar_dest = 6, .vector_mask = 0xF,
                    .scalar_mask = 1, .abs_constants = true,
                    .src = {C(1), C(2), C(3, "xxxx")},
                    .predicated = true, .pred_cond = false, .rel_a0 = true, .second_const_rel = true,
                    .first_const_rel = true}),
             Op(Alu{.vector_dest = 0, .vector_mask = 0, .is_export = true}),
             Op(Alu{.vector_op = 1, .vector_dest = 0, .vector_mask = 0x3, .scalar_mask = 0x5, .scalar_rel = true,
                    .is_export = true, .src = {R(1), R(2)}})});
  p.Exec(2, {Op(Alu{.vector_op = 2, .vector_dest = 61, .vector_mask = 0x1, .is_export = true, .src = {R(3), R(3)}})});
  return p.Words();
}

}  // namespace ziv::graphics::test
