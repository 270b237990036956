// Shader objects and the microcode analysis: what the walk finds, the disassembly it writes, and the dumps.
#include "graphics/pipeline/shader/shader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "base/string_buffer.h"
#include "cvar/cvar.h"
#include "log_lines.h"
#include "settings_defaults.h"
#include "shader_fixtures.h"

namespace ziv::graphics {
namespace {

using test::Alu;
using test::C;
using test::Fetch;
using test::Op;
using test::R;

std::unique_ptr<Shader> Analyzed(const std::vector<uint32_t>& words, ShaderType type = ShaderType::kPixel) {
  // The last argument leaves the words in the order given. The shader outlives the words, which
  // callers often pass as temporaries, so these tests rely on it keeping its own copy. The hash
  // reappears in the log messages and dump names checked below.
  auto shader = std::make_unique<Shader>(type, 0x0123456789ABCDEFull, words.data(), words.size(), false);
  string::StringBuffer text;
  shader->AnalyzeUcode(text);
  return shader;
}

std::string ReadText(const std::filesystem::path& path) {
  // A file that is missing gives an empty string and no error, so a comparison with real text
  // still fails.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The destructor removes the folder with all the dumps in it, also when a failed assertion ends
// the test early.
class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/shader_test_XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(ShaderDisassembly, ControlFlowGolden) {
  // Addresses like 5.1 are a control-flow pair and its half, plain numbers are instruction slots.
  // A label stands before each address that a jump, call or loop names. The vertex fetch constant
  // is printed counted down from 95, so index 0 shows as vf95, and a prefetch field of 2 shows as
  // a count of 3.
  EXPECT_EQ(Analyzed(test::ControlFlowFixture(), ShaderType::kVertex)->ucode_disassembly(),
      "                label L0\n"
      "/*    0.0 */       cnop\n"
      "/*    0.1 */       exec    // PredicateClean=false\n"
      "/*   11   */          vfetch_full r2, r1.x, vf95, RoundIndex=true, DataFormat=FMT_32_32_32_FLOAT, Stride=3, PrefetchCount=3\n"
      "/*   12   */          serialize\n"
      "                      vfetch_mini r3.xy01, ExpAdjust=-2, Offset=1, DataFormat=FMT_8_8_8_8, Signed=true, NumFormat=integer\n"
      "                label L2\n"
      "/*    1.0 */       cexec !b5, Yield=true    // PredicateClean=false\n"
      "                label L3\n"
      "/*    1.1 */       cexec b6\n"
      "/*    2.0 */       exec Yield=true\n"
      "/*    2.1 */ (!p0) exec\n"
      "                label L6\n"
      "/*    3.0 */       loop i3, L10, Repeat=true\n"
      "/*    3.1 */  (p0) endloop i3, L6\n"
      "/*    4.0 */       endloop i4, L6\n"
      "/*    4.1 */       call L12\n"
      "                label L10\n"
      "/*    5.0 */       ccall !b9, L12\n"
      "/*    5.1 */  (p0) call L12\n"
      "                label L12\n"
      "/*    6.0 */       ret\n"
      "/*    6.1 */       cjmp b7, L2\n"
      "/*    7.0 */ (!p0) jmp L3\n"
      "/*    7.1 */       jmp L0\n"
      "/*    8.0 */       alloc position\n"
      "/*    8.1 */       alloc interpolators\n"
      "/*    9.0 */       alloc export = 4\n"
      "/*    9.1 */ /*   10.0 */       exece\n"
      "/*   13   */          max oPos, r2, r2\n"
      "/*   10.1 */       cnop\n");
}

TEST(ShaderDisassembly, FetchAndAluGolden) {
  // Lines starting with a plus are the scalar half of the instruction above them and carry no
  // address of their own. In the mad, the third constant appears in both halves, as .xxxx for the
  // vector part and as .xx for the scalar one.
  EXPECT_EQ(Analyzed(test::FetchAndAluFixture())->ucode_disassembly(),
      "/*    0.0 */       exec\n"
      "/*    2   */          tfetch2D r1.xyz1, r0.xy, tf2\n"
      "/*    3   */     (p0) tfetch3D r5._, r[4+aL].xxx, tf7, FetchValidOnly=false, UnnormalizedTextureCoords=true, MagFilter=linear, MinFilter=point, MipFilter=basemap, AnisoFilter=max4to1, VolMagFilter=linear, VolMinFilter=point, UseComputedLOD=false, UseRegisterLOD=true, UseRegisterGradients=true, LODBias=-1.5, OffsetX=0.5, OffsetY=-1, OffsetZ=1.5\n"
      "/*    4   */          setTexLOD r6.w\n"
      "/*    5   */          getWeightsCube r7.x_zw, r0.xxx, tf2, OffsetX=1, OffsetY=1, OffsetZ=1\n"
      "/*    6   */          getGradients r8, r0.xx, tf2\n"
      "/*    0.1 */       exec\n"
      "/*    7   */          nop\n"
      "/*    8   */          add_sat r3.x_z_, -r[1+aL].wzyx, c20\n"
      "/*    9   */          rcp_sat r4._y__, r_abs[9].y\n"
      "/*   10   */    (!p0) mad r5, c_abs[1+a0], c_abs[2+a0], c_abs[3+a0].xxxx\n"
      "              + (!p0) adds r6.x___, c_abs[3+a0].xx\n"
      "/*   11   */          max oC0._, r0, r0\n"
      "/*   12   */          mul oC0.1y_0, r1, r2\n"
      "              +       retain_prev oC0.__z_\n"
      "/*    1.0 */       exece\n"
      "/*   13   */          max oDepth.x___, r3, r3\n"
      "/*    1.1 */       cnop\n");
}

TEST(ShaderAnalysis, ControlFlowFixture) {
  const auto s = Analyzed(test::ControlFlowFixture(), ShaderType::kVertex);
  EXPECT_EQ(s->cf_pair_index_bound(), 11u);
  // The addresses are those of the labels in the disassembly, each once, however many instructions
  // point there.
  EXPECT_EQ(s->label_addresses(), (std::set<uint32_t>{0, 2, 3, 6, 10, 12}));
  const Shader::ConstantRegisterMap& c = s->constant_register_map();
  EXPECT_EQ(c.loop_bitmap, (1u << 3) | (1u << 4));
  EXPECT_EQ(c.bool_bitmap[0], (1u << 5) | (1u << 6) | (1u << 7) | (1u << 9));
  // The bitmap uses the constant's own index, 0, and not the 95 that the disassembly prints.
  EXPECT_EQ(c.vertex_fetch_bitmap[0], 1u);
  EXPECT_EQ(c.float_count, 0u);
  // The bound is one more than the highest register named, here r3.
  EXPECT_EQ(s->register_static_address_bound(), 4u);
  // The mini fetch reads the full fetch's constant: one binding with both attributes and the full fetch's stride.
  ASSERT_EQ(s->vertex_bindings().size(), 1u);
  EXPECT_EQ(s->vertex_bindings()[0].stride_words, 3u);
  EXPECT_EQ(s->vertex_bindings()[0].attributes.size(), 2u);
  EXPECT_FALSE(s->has_exec_beyond_ucode());
}

TEST(ShaderAnalysis, FetchAndAluFixture) {
  const auto s = Analyzed(test::FetchAndAluFixture());
  // setTexLOD binds nothing; the fetches of tf2 share binding 0, tf7 takes 1 even though it writes nothing.
  std::vector<std::pair<uint32_t, uint32_t>> bindings;
  // A binding is listed for each fetch that uses it, in program order, so the same index may
  // appear several times.
  for (const auto& b : s->texture_bindings()) bindings.emplace_back(b.binding_index, b.fetch_constant);
  EXPECT_EQ(bindings, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}, {1, 7}, {0, 2}, {0, 2}}));
  EXPECT_TRUE(s->uses_texture_fetch_instruction_results());
  EXPECT_TRUE(s->uses_register_dynamic_addressing());
  // Relatively addressed constants make every constant used.
  EXPECT_TRUE(s->constant_register_map().float_dynamic_addressing);
  EXPECT_EQ(s->constant_register_map().float_count, 256u);
  // One bit per colour target: both colour exports go to oC0.
  EXPECT_EQ(s->writes_color_targets(), 1u);
  EXPECT_TRUE(s->writes_depth());
  EXPECT_FALSE(s->kills_pixels());
  EXPECT_EQ(s->register_static_address_bound(), 10u);  // r9 read by rcp
}

TEST(ShaderAnalysis, Bindings) {
  test::Program p;
  // Two fetches of one constant share a binding, and the stride of the first, 8, is kept over the
  // 5 of the second.
  p.Exec(2, {Fetch(test::VertexFetch{.dst = 1, .const_index = 4, .stride = 8}),
             Fetch(test::VertexFetch{.dst = 2, .const_index = 4, .stride = 5}),
             // Writes only constants: no binding, but its registers count.
             Fetch(test::VertexFetch{.src = 9, .dst = 12, .const_index = 5, .dst_swizzle = "01__", .stride = 2})});
  const auto s = Analyzed(p.Words(), ShaderType::kVertex);
  ASSERT_EQ(s->vertex_bindings().size(), 1u);
  // Vertex fetch constants are numbered in steps of three per index: 4 gives 12, and 5 gives bit
  // 15 in the bitmap below.
  EXPECT_EQ(s->vertex_bindings()[0].fetch_constant, 12u);
  EXPECT_EQ(s->vertex_bindings()[0].stride_words, 8u);
  // Register 12 is named only by the fetch that has no binding; it still raises the bound to 13.
  EXPECT_EQ(s->register_static_address_bound(), 13u);
  EXPECT_EQ(s->constant_register_map().vertex_fetch_bitmap[0], (1u << 12) | (1u << 15));
}

TEST(ShaderAnalysis, TheFirstExecEndsTheControlFlow) {
  // The exec points at pair 1, so the second pair is instruction data however it looks.
  std::vector<uint32_t> words = {0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  // Its address is 1 and its instruction count 0. Each control-flow instruction takes 48 bits, so
  // its upper part fills only the low half of the second word.
  const test::Cf exec = test::CfRaw(2, 1);
  words[0] = exec.lo;
  words[1] = exec.hi;
  const auto s = Analyzed(words);
  EXPECT_EQ(s->cf_pair_index_bound(), 1u);
  EXPECT_TRUE(s->label_addresses().empty());
  // A second analysis changes nothing.
  const std::string text = s->ucode_disassembly();
  string::StringBuffer buffer;
  // Text already in the buffer would show up in the disassembly if the second call did any work on
  // it.
  buffer.Append("left over");
  s->AnalyzeUcode(buffer);
  EXPECT_EQ(s->ucode_disassembly(), text);
}

TEST(ShaderAnalysis, AnEmptyExecAtAddressZeroDoesNotEndTheProgram) {
  test::Program p;
  p.Add(test::CfRaw(1, 0));  // an exec of no instructions, address 0
  p.Exec(2, {Op(Alu{.vector_dest = 5, .vector_mask = 1, .src = {R(1), R(1)}})});
  const auto s = Analyzed(p.Words());
  // Taking the address of the empty exec as the end of the control flow would give a bound of 0,
  // and the exec that follows would never be read. The bound comes from that second exec, whose
  // instruction lies in slot 1.
  EXPECT_EQ(s->cf_pair_index_bound(), 1u);
  EXPECT_EQ(s->register_static_address_bound(), 6u);
}

TEST(ShaderAnalysis, AnExecPastTheEndReadsNothingThere) {
  test::LogLines log;
  // One pair: an exec of 7 instructions at address 1 with only one instruction slot after it.
  test::Program p;
  p.Exec(2, {Op(Alu{.vector_dest = 1, .vector_mask = 1, .src = {R(2), R(3)}})});
  std::vector<uint32_t> words = p.Words();
  // Bits 12-14 hold the instruction count. With the address 1 the exec claims slots 1 to 7, while
  // the microcode has only slots 0 and 1, so slot 2 is the first one reported.
  words[0] = (words[0] & ~(7u << 12)) | 7u << 12;
  words.push_back(0xFFFFFFFF);  // a partial slot is not an instruction
  const auto s = Analyzed(words);
  EXPECT_TRUE(s->has_exec_beyond_ucode());
  // The instruction in slot 1 names r1, r2 and r3, which makes the bound 4.
  EXPECT_EQ(s->register_static_address_bound(), 4u);  // the one instruction that is there was read
  EXPECT_TRUE(log.Contains("Shader 0123456789ABCDEF: the exec at control-flow instruction 0 addresses instruction 2, "
                           "beyond the 2 of the microcode"));
  // The address itself may lie past the end.
  const test::Cf far = test::CfRaw(2, 0xFFF | 1u << 12);
  EXPECT_TRUE(Analyzed({far.lo, far.hi, 0})->has_exec_beyond_ucode());
}

TEST(ShaderAnalysis, MemoryExport) {
  test::LogLines log;
  // Destination 32 takes the stream address, and the third source, c5, is the stream constant that
  // the analysis reports. Destination 34 in the next instruction is the second export data
  // register, bit 1 of the masks, hence 0x2.
  const Alu stream{.vector_op = 11, .vector_dest = 32, .vector_mask = 0xF, .is_export = true,
                   .src = {R(0, "xxxx"), C(1), C(5)}};
  const Alu data{.vector_op = 2, .vector_dest = 34, .vector_mask = 0xF, .is_export = true, .src = {R(1), R(1)}};
  test::Program p;
  p.Exec(1, {Op(stream), Op(data)});
  p.Add(test::CfNop());
  p.Exec(2, {});
  const auto s = Analyzed(p.Words(), ShaderType::kVertex);
  EXPECT_EQ(s->memexport_stream_constants(), std::set<uint32_t>{5});
  EXPECT_EQ(s->memexport_eM_written(), 0x2u);
  // Four entries for three instructions, as padding fills the second pair.
  ASSERT_EQ(s->cf_memexport_info().size(), 4u);
  EXPECT_EQ(s->cf_memexport_info()[0].eM_written, 0x2u);
  // Only writes before an instruction count here, so the exec that makes the write has 0 itself
  // and the ones after it have 0x2.
  EXPECT_EQ(s->cf_memexport_info()[0].eM_potentially_written_before, 0u);
  EXPECT_EQ(s->cf_memexport_info()[1].eM_potentially_written_before, 0x2u);
  EXPECT_EQ(s->cf_memexport_info()[2].eM_potentially_written_before, 0x2u);
  EXPECT_EQ(s->memexport_eM_potentially_written_before_end(), 0x2u);

  // An export-data write in the last instruction is pending at the end; a stream address not in the mad form
  // logs and adds no stream.
  Alu not_mad = stream;
  // Operation 0 is an add, where the stream address is recognised only in a mad.
  not_mad.vector_op = 0;
  test::Program last;
  // The nop moves the exec to the second half of the pair, so that no control-flow instruction
  // comes after it. Its own write must therefore be added to the result at the end and cannot be
  // picked up from a following entry.
  last.Add(test::CfNop());
  last.Exec(1, {Op(not_mad), Op(data)});
  const auto t = Analyzed(last.Words(), ShaderType::kVertex);
  EXPECT_TRUE(t->memexport_stream_constants().empty());
  EXPECT_EQ(t->memexport_eM_potentially_written_before_end(), 0x2u);
  EXPECT_TRUE(log.Contains(
      "ShaderTranslator::GatherAluInstructionInformation: Couldn't extract memexport stream constant index"));
}

TEST(ShaderAnalysis, InterpolatorInputMask) {
  test::Program p;
  // The highest register named is r4, so five interpolators can be inputs and the full mask is
  // 0x1F.
  p.Exec(2, {Op(Alu{.vector_dest = 4, .vector_mask = 1, .src = {R(0), R(1)}})});
  const auto s = Analyzed(p.Words());
  // Starts at 0, a valid interpolator, so the check for UINT32_MAX shows that the call sets it
  // even when there is no parameter generation.
  uint32_t param_gen = 0;
  EXPECT_EQ(s->GetInterpolatorInputMask(0, 0, param_gen), 0x1Fu);
  EXPECT_EQ(param_gen, UINT32_MAX);
  // Parameter generation into interpolator 2 takes it out of the mask; one beyond the count does not.
  EXPECT_EQ(s->GetInterpolatorInputMask(1u << 18, 2u << 8, param_gen), 0x1Bu);
  EXPECT_EQ(param_gen, 2u);
  EXPECT_EQ(s->GetInterpolatorInputMask(1u << 18, 5u << 8, param_gen), 0x1Fu);
  EXPECT_EQ(param_gen, UINT32_MAX);
}

TEST(ShaderObject, SwappedCopiesAgreeWhateverTheAlignment) {
  const uint32_t guest[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
  alignas(8) uint8_t unaligned[20];
  // One byte past an aligned start is an odd address, so a copy that needs aligned words cannot be
  // used for the second shader.
  std::memcpy(unaligned + 1, guest, sizeof guest);
  const Shader a(ShaderType::kVertex, 1, guest, 4, true);
  const Shader b(ShaderType::kVertex, 1, reinterpret_cast<const uint32_t*>(unaligned + 1), 4, true);
  EXPECT_EQ(a.ucode_data(), b.ucode_data());
  EXPECT_EQ(a.ucode_data()[0], 0x44332211u);
}

TEST(ShaderObject, TranslationsAndDumps) {
  TempFolder folder;
  // The vector is gone at the end of this statement, while the microcode is dumped further down.
  Shader s(ShaderType::kPixel, 0xAB, std::vector<uint32_t>(3).data(), 3, false);
  bool created = false;
  Shader::Translation* t = s.GetOrCreateTranslation(7, &created);
  EXPECT_TRUE(created);
  // The same modification gives the same object, and the flag is written in both cases, here from
  // true back to false.
  EXPECT_EQ(s.GetOrCreateTranslation(7, &created), t);
  EXPECT_FALSE(created);

  // An unanalysed shader dumps only its microcode.
  auto paths = s.DumpUcode(folder.path() / "a" / "b");
  EXPECT_EQ(paths.first.filename(), "shader_00000000000000AB.ucode.bin.frag");
  // Three words of 4 bytes. The two nested folders did not exist before, so the dump has to make
  // them.
  EXPECT_EQ(std::filesystem::file_size(paths.first), 12u);
  EXPECT_TRUE(paths.second.empty());

  // An invalid translation writes nothing; a valid one without host text writes only the binary.
  EXPECT_EQ(t->Dump(folder.path(), "d3d12_rtv"), (std::pair<std::filesystem::path, std::filesystem::path>{}));
  t->set_is_valid(true);
  t->set_translated_binary({1, 2, 3});
  paths = t->Dump(folder.path(), "d3d12_rtv");
  // The name joins the shader's hash and the modification, each padded to 16 digits, and the tag
  // of the host path. Translations of one shader therefore do not overwrite each other.
  EXPECT_EQ(paths.first, folder.path() / "shader_00000000000000AB_0000000000000007.d3d12_rtv.bin.frag");
  EXPECT_EQ(ReadText(paths.first), std::string("\x01\x02\x03", 3));
  EXPECT_TRUE(paths.second.empty());
  t->set_host_disassembly("text");
  EXPECT_EQ(ReadText(t->Dump(folder.path(), "d3d12").second), "text");

  // The translation belongs to the shader, so the pointer held above must not be used after this.
  s.DestroyTranslation(7);
  EXPECT_EQ(s.GetTranslation(7), nullptr);

  // A folder that cannot be made raises the file-system error.
  std::ofstream(folder.path() / "file") << "x";
  // A regular file stands where the path needs a folder, so creating "sub" below it cannot
  // succeed.
  EXPECT_THROW(s.DumpUcode(folder.path() / "file" / "sub"), std::filesystem::filesystem_error);
}

TEST(ShaderObject, TheAnalysisDumpsWhenAskedTo) {
  TempFolder folder;
  test_support::ResetSettingsToDefaults();
  ASSERT_TRUE(cvar::SetFlagByName("dump_shaders", folder.path().string()));
  const auto s = Analyzed(test::FetchAndAluFixture());
  // The setting is global and is put back right after the analysis, before the checks, so that
  // later tests do not write dumps too.
  test_support::ResetSettingsToDefaults();
  EXPECT_EQ(ReadText(folder.path() / "shader_0123456789ABCDEF.ucode.frag"), s->ucode_disassembly());
  EXPECT_EQ(std::filesystem::file_size(folder.path() / "shader_0123456789ABCDEF.ucode.bin.frag"),
            s->ucode_dword_count() * 4);
}

}  // namespace
}  // namespace ziv::graphics
