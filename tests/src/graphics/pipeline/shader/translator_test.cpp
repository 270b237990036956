// The translator driver: the order of the operations it calls, what it passes them, errors and validity.
#include "graphics/pipeline/shader/translator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/string_buffer.h"
#include "graphics/d3d12/shader.h"
#include "log_lines.h"
#include "ucode_assembler.h"

namespace ziv::graphics {
namespace {

using test::Alu;
using test::Fetch;
using test::Op;
using test::R;

// Each callback appends a short string to `calls`, so a test can compare the driver's whole walk
// as one vector. `calls`, `fetches` and `pending_seen` are not cleared between translations, so a
// reused recorder accumulates them, while `scanned` and `seen_register_count` hold the values of
// the latest run.
class RecordingTranslator : public ShaderTranslator {
 public:
  std::vector<std::string> calls;
  std::vector<uint8_t> pending_seen;
  std::vector<ParsedVertexFetchInstruction> fetches;
  // Pairs of (fatal, message), in the order they are raised.
  std::vector<std::pair<bool, std::string>> errors_to_raise;  // at the first exec
  uint32_t seen_register_count = 0;
  size_t scanned = 0;

 protected:
  void StartTranslation() override {
    calls.push_back("start");
    // Read inside the start callback, so the driver must have settled the register count before it
    // calls this.
    seen_register_count = register_count();
  }
  std::vector<uint8_t> CompleteTranslation() override {
    calls.push_back("complete");
    // Arbitrary bytes that the walk test looks for again in `translated_binary()`.
    return {0xDB, 0xC0};
  }
  void PostTranslation() override { calls.push_back("post"); }
  void ScanControlFlowInstructions(const std::vector<uint64_t>& cf) override {
    calls.push_back("scan");
    scanned = cf.size();
  }
  void ProcessLabel(uint32_t n) override { calls.push_back("label " + std::to_string(n)); }
  void ProcessControlFlowNopInstruction(uint32_t n) override { calls.push_back("cnop " + std::to_string(n)); }
  void ProcessControlFlowInstructionBegin(uint32_t n) override { calls.push_back("begin " + std::to_string(n)); }
  void ProcessControlFlowInstructionEnd(uint32_t n) override { calls.push_back("end " + std::to_string(n)); }
  void ProcessExecInstructionBegin(const ParsedExecInstruction& e) override {
    calls.push_back(std::string("exec ") + e.opcode_name);
    for (const auto& [fatal, message] : errors_to_raise) EmitTranslationError(message.c_str(), fatal);
    // Cleared so that later execs, and later translations with the same recorder, raise nothing.
    errors_to_raise.clear();
  }
  void ProcessExecInstructionEnd(const ParsedExecInstruction&) override { calls.push_back("exec end"); }
  void ProcessLoopStartInstruction(const ParsedLoopStartInstruction&) override { calls.push_back("loop"); }
  void ProcessJumpInstruction(const ParsedJumpInstruction&) override { calls.push_back("jmp"); }
  void ProcessAllocInstruction(const ParsedAllocInstruction&, uint8_t before) override {
    calls.push_back("alloc " + std::to_string(before));
  }
  void ProcessVertexFetchInstruction(const ParsedVertexFetchInstruction& f) override {
    calls.push_back("vfetch");
    fetches.push_back(f);
  }
  void ProcessTextureFetchInstruction(const ParsedTextureFetchInstruction&) override { calls.push_back("tfetch"); }
  void ProcessAluInstruction(const ParsedAluInstruction&, uint8_t pending) override {
    calls.push_back("alu");
    pending_seen.push_back(pending);
  }
};

// Translation needs an analysed shader, so this does both steps. The text that the analysis writes
// is dropped. An empty word list is allowed and gives a shader without control flow.
std::unique_ptr<d3d12::D3D12Shader> Analyzed(const std::vector<uint32_t>& words, ShaderType type = ShaderType::kVertex) {
  auto s = std::make_unique<d3d12::D3D12Shader>(type, 0x42, words.data(), words.size(), false);
  string::StringBuffer text;
  s->AnalyzeUcode(text);
  return s;
}

// Four control-flow entries make two pairs, so the instructions start at address 2. The walk is
// static: entries 1 and 2 are visited although entry 0 jumps over them unconditionally.
TEST(ShaderTranslator, WalksTheControlFlowInOrder) {
  test::Program p;
  p.Add(test::CfJump(3, test::Branch::kUnconditional));
  // A mini fetch first borrows from all-zero words.
  p.Exec(1, {Fetch(test::VertexFetch{.src = 5, .dst = 1, .const_index = 3, .mini = true}),
             Fetch(test::TextureFetch{.dst = 2}),
             // Two ALU instructions: the second sees the export data the first writes.
             Op(Alu{.vector_op = 2, .vector_dest = 35, .vector_mask = 0xF, .is_export = true, .src = {R(1), R(1)}}),
             Op(Alu{.vector_dest = 3, .vector_mask = 1, .src = {R(1), R(1)}})});
  p.Add(test::CfAlloc(3, 1));
  // An exec without instructions still yields its begin and end calls.
  p.Exec(2, {});
  const auto shader = Analyzed(p.Words());
  RecordingTranslator t;
  Shader::Translation* translation = shader->GetOrCreateTranslation(0);
  EXPECT_TRUE(t.TranslateAnalyzedShader(*translation));
  // The label of the jump target comes before "begin 3", outside the begin/end bracket of the
  // entry, and only at the target, not at the jump.
  EXPECT_EQ(t.calls, (std::vector<std::string>{"start", "scan", "begin 0", "jmp", "end 0", "begin 1", "exec exec",
                                               "vfetch", "tfetch", "alu", "alu", "exec end", "end 1", "begin 2",
                                               "alloc 4", "end 2", "label 3", "begin 3", "exec exece", "exec end",
                                               "end 3", "complete", "post"}));
  EXPECT_EQ(t.scanned, 4u);
  // The first ALU instruction sees 0 and its own export to destination 35 shows up as 4 for the
  // second. The alloc that follows is passed the same 4, hence "alloc 4" above.
  EXPECT_EQ(t.pending_seen, (std::vector<uint8_t>{0, 4}));
  ASSERT_EQ(t.fetches.size(), 1u);
  // The mini fetch was encoded with source register 5 and constant 3, yet both read back as 0,
  // because they are taken from the preceding full fetch and here there is none.
  EXPECT_EQ(t.fetches[0].operands[0].storage_index, 0u);
  EXPECT_EQ(t.fetches[0].fetch_constant(), 0u);
  EXPECT_TRUE(translation->is_translated());
  EXPECT_TRUE(translation->is_valid());
  EXPECT_EQ(translation->translated_binary(), (std::vector<uint8_t>{0xDB, 0xC0}));
  // The class tree makes the matching translation.
  EXPECT_NE(dynamic_cast<d3d12::D3D12Shader::D3D12Translation*>(translation), nullptr);
}

// Without control flow the driver still makes the start, scan, complete and post calls. The later
// cases take a new translation key each (1, 2, 3), so that every one gets a translation with no
// earlier result.
TEST(ShaderTranslator, EmptyProgramsAndErrors) {
  test::LogLines log;
  const auto empty = Analyzed({});
  RecordingTranslator t;
  EXPECT_TRUE(t.TranslateAnalyzedShader(*empty->GetOrCreateTranslation(0)));
  EXPECT_EQ(t.calls, (std::vector<std::string>{"start", "scan", "complete", "post"}));

  test::Program p;
  p.Exec(2, {});
  const auto shader = Analyzed(p.Words());
  RecordingTranslator warn;
  // A non-fatal error is logged and kept in the translation's list, but the translation still
  // succeeds.
  warn.errors_to_raise = {{false, "odd but fine"}};
  Shader::Translation* a = shader->GetOrCreateTranslation(1);
  EXPECT_TRUE(warn.TranslateAnalyzedShader(*a));
  ASSERT_EQ(a->errors().size(), 1u);
  EXPECT_TRUE(log.Contains("Shader translation error: odd but fine"));

  RecordingTranslator fatal;
  // The fatal error comes first to show that it does not end the collecting: the second one is
  // recorded too, giving two. The translation then counts as translated but not valid.
  fatal.errors_to_raise = {{true, "cannot"}, {false, "and this"}};
  Shader::Translation* b = shader->GetOrCreateTranslation(2);
  EXPECT_FALSE(fatal.TranslateAnalyzedShader(*b));
  EXPECT_TRUE(b->is_translated());
  EXPECT_FALSE(b->is_valid());
  EXPECT_EQ(b->errors().size(), 2u);
  EXPECT_TRUE(log.Contains("Shader translation fatal error: cannot"));
  // The error list belongs to the translation: the next translation starts clean.
  EXPECT_TRUE(fatal.TranslateAnalyzedShader(*shader->GetOrCreateTranslation(3)));
}

// The shader is constructed directly, not through `Analyzed`. The refusal comes before the start
// callback, so no call is recorded and the translation stays untranslated, unlike after a fatal
// error, which leaves it translated but invalid.
TEST(ShaderTranslator, RefusesAnUnanalysedShader) {
  test::LogLines log;
  d3d12::D3D12Shader shader(ShaderType::kPixel, 1, nullptr, 0, false);
  RecordingTranslator t;
  Shader::Translation* translation = shader.GetOrCreateTranslation(0);
  EXPECT_FALSE(t.TranslateAnalyzedShader(*translation));
  EXPECT_TRUE(t.calls.empty());
  EXPECT_FALSE(translation->is_translated());
  EXPECT_TRUE(log.Contains("AnalyzeUcode must be done on the shader before translation"));
}

TEST(ShaderTranslator, AnExecPastTheEndIsRefused) {
  test::LogLines log;
  // Packed by hand because `Program::Exec` takes the count from its list and so cannot claim too
  // many. The six words are two units of three: unit 0 is the control-flow pair and unit 1 the ALU
  // instruction, so the second of the three claimed instructions, at address 2, is already
  // outside.
  const test::Cf exec = test::CfRaw(2, 1 | 3u << 12);  // three instructions from address 1
  std::vector<uint32_t> words = {exec.lo, exec.hi, 0};
  const test::Words3 alu = Alu{.vector_dest = 7, .vector_mask = 1}.Encode();
  words.insert(words.end(), alu.begin(), alu.end());
  const auto shader = Analyzed(words);
  RecordingTranslator t;
  Shader::Translation* translation = shader->GetOrCreateTranslation(0);
  EXPECT_FALSE(t.TranslateAnalyzedShader(*translation));
  EXPECT_EQ(t.pending_seen.size(), 1u);  // the one instruction there
  EXPECT_FALSE(translation->is_valid());
  EXPECT_TRUE(log.Contains("Shader translation fatal error: Exec at control-flow instruction 0 addresses instruction 2 "
                           "beyond the microcode's 2"));
}

// A relative operand may reach registers not known in advance, so the count becomes the full 64.
// Without one it is the highest register used plus one: destination 3 gives 4.
TEST(ShaderTranslator, RelativeRegistersWidenTheRegisterCount) {
  test::Program p;
  p.Exec(2, {Op(Alu{.vector_dest = 3, .vector_mask = 1, .src = {test::AluSource{true, 1, true}, R(1)}})});
  const auto shader = Analyzed(p.Words());
  RecordingTranslator t;
  t.TranslateAnalyzedShader(*shader->GetOrCreateTranslation(0));
  EXPECT_EQ(t.seen_register_count, 64u);
  test::Program q;
  q.Exec(2, {Op(Alu{.vector_dest = 3, .vector_mask = 1, .src = {R(1), R(1)}})});
  const auto plain = Analyzed(q.Words());
  t.TranslateAnalyzedShader(*plain->GetOrCreateTranslation(0));
  EXPECT_EQ(t.seen_register_count, 4u);
}

}  // namespace
}  // namespace ziv::graphics
