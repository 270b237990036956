// Compares, record forms, CR logic and moves, conditional branches and count-register loops.
#include "families.h"

namespace oracle {
namespace {

const char* const kCrOps[] = {"crand", "cror", "crxor", "crnand", "crnor", "creqv", "crandc", "crorc"};

void AddCompares(CaseBuilder& b, Family& f) {
  const bool wide = b.target() == Target::kPpc64;
  for (const char* field : {"", "cr6, ", "cr7, ", "cr1, "}) {
    b.Add(f, std::string("cmpw ") + field + "r4, r5", b.Operands({4, 5}));
    b.Add(f, std::string("cmplw ") + field + "r4, r5", b.Operands({4, 5}));
    if (wide) {
      b.Add(f, std::string("cmpd ") + field + "r4, r5", b.Operands({4, 5}));
      b.Add(f, std::string("cmpld ") + field + "r4, r5", b.Operands({4, 5}));
    }
  }
  for (int imm : {0, 1, -1, 0x7FFF, -0x8000, 64}) {
    b.Add(f, "cmpwi cr6, r4, " + std::to_string(imm), b.Operands({4}, false, 16));
    if (wide) b.Add(f, "cmpdi cr2, r4, " + std::to_string(imm), b.Operands({4}, false, 16));
  }
  for (unsigned imm : {0u, 1u, 0xFFFFu, 0x8000u, 64u}) {
    b.Add(f, "cmplwi cr5, r4, " + std::to_string(imm), b.Operands({4}, false, 16));
    if (wide) b.Add(f, "cmpldi cr3, r4, " + std::to_string(imm), b.Operands({4}, false, 16));
  }
}

void AddConditionRegister(CaseBuilder& b, Family& f) {
  for (const char* op : kCrOps) {
    for (int i = 0; i < 6; ++i) {
      b.Add(f,
            std::string(op) + " " + std::to_string(b.RandomBelow(32)) + ", " + std::to_string(b.RandomBelow(32)) + ", " +
                std::to_string(b.RandomBelow(32)),
            b.Operands({}, false, 24));
    }
  }
  for (int i = 0; i < 6; ++i) {
    b.Add(f, "mcrf " + std::to_string(b.RandomBelow(8)) + ", " + std::to_string(b.RandomBelow(8)),
          b.Operands({}, false, 8));
  }
  b.Add(f, "mfcr r3", b.Operands({}, false, 32));
  for (int n = 0; n < 8; ++n) b.Add(f, "mfocrf r3, " + std::to_string(0x80 >> n), b.Operands({}, false, 8));
  for (unsigned fxm : {0xFFu, 0x80u, 0x01u, 0x42u, 0x3Cu}) {
    b.Add(f, "mtcrf " + std::to_string(fxm) + ", r4", b.Operands({4}, false, 8));
  }
  b.Add(f, "mtocrf 0x10, r4", b.Operands({4}, false, 8));
  b.Add(f, "mflr r3\nmtctr r4\nmfctr r5\nmtlr r6", b.Operands({4, 6}, false, 16, 4));
}

void AddBranches(CaseBuilder& b, Family& f) {
  const char* const conditional[] = {"blt %taken",     "bgt cr6, %taken", "beq %taken",     "bso cr7, %taken",
                                     "bge cr1, %taken", "ble %taken",     "bne cr7, %taken", "bns %taken",
                                     "bdnz %taken",    "bdz %taken",      "bdnzt eq, %taken", "bdzf 4*cr6+lt, %taken"};
  for (const char* text : conditional) {
    std::vector<GuestState> inputs = b.Operands({}, false, 32);
    for (size_t i = 0; i < inputs.size(); ++i) {
      const uint64_t counts[] = {0, 1, 2, 0x100000001ull, 0xFFFFFFFFull, b.Random()};
      inputs[i].ctr = b.Widen(counts[i % 6]);
    }
    b.Add(f, text, inputs);
  }
  // A link-writing branch: lr is the address after it.
  b.Add(f, "bcl 20, 31, %taken", b.Operands({}, false, 4));
  // A count-register loop with a backward branch; the test reads the low word only.
  std::vector<GuestState> loops = b.Operands({}, false, 12);
  for (size_t i = 0; i < loops.size(); ++i) loops[i].ctr = b.Widen(1 + i % 5);
  b.Add(f, "li r3, 0\n1: addi r3, r3, 3\nbdnz 1b\ncmpwi r3, 9\nbeq %taken", loops, "loop");
}

// 64-bit values through the moves and the count register: the copies and the decrement keep every bit, and the CR
// images leave the upper word 0. The counts avoid a decremented low word of 0 under a non-zero upper word, where
// 64-bit mode tests the whole register and the rule only the low word.
void AddWideMovesAndCounts(CaseBuilder& b, Family& f) {
  b.Add(f, "mflr r3\nmtctr r4\nmfctr r5\nmtlr r6", b.Operands({4, 6}, false, 16, 4));
  b.Add(f, "mfcr r3", b.Operands({}, false, 8));
  b.Add(f, "mfocrf r3, 0x02", b.Operands({}, false, 8));
  const uint64_t counts[] = {0, 1, 2, 0x100000000ull, 0xFFFFFFFF00000000ull, 0x8000000000000000ull};
  for (const char* text : {"bdnz %taken", "bdz %taken"}) {
    std::vector<GuestState> inputs = b.Operands({}, false, 12);
    for (size_t i = 0; i < inputs.size(); ++i) inputs[i].ctr = counts[i % 6];
    b.Add(f, text, inputs);
  }
}

}  // namespace

void AddConditionFamilies(std::vector<Family>& out) {
  {
    Family f{"condition_32", Target::kPpc32, {}};
    CaseBuilder b(f.target, f.name);
    AddCompares(b, f);
    AddConditionRegister(b, f);
    AddBranches(b, f);
    out.push_back(std::move(f));
  }
  {
    Family f{"compare_64", Target::kPpc64, {}};
    CaseBuilder b(f.target, f.name);
    AddCompares(b, f);
    AddWideMovesAndCounts(b, f);
    out.push_back(std::move(f));
  }
}

}  // namespace oracle
