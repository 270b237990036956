// Fixed-point arithmetic, carries, multiplications, divisions, extensions, counts and logic.
#include <climits>

#include "families.h"

namespace oracle {
namespace {

// Signed 16-bit immediates, both ends of the range (-0x8000 and 0x7FFF) included. Values outside
// it can't be encoded in the instructions these are pasted into.
const int kImmediates[] = {0, 1, 4, -1, -2, 64, 0x7FFF, -0x8000, 0x1234, -7};
// For the logical immediates, which zero-extend their field, so the range is 0 to 0xFFFF and
// 0x8000 stays positive.
const unsigned kUnsignedImmediates[] = {0, 1, 3, 0x8000, 0xFFFF, 0x1234, 0x8207, 0x7FFF};

// Reads the dividend from r4 and the divisor from r5, so it fits only cases of the form "op r3,
// r4, r5". Word forms are judged by the low words alone: a divisor of 0x100000000 counts as zero
// for divw but not for divd.
void MarkQuotients(OracleCase& c, bool doubleword, bool is_signed) {
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    const uint64_t x = c.inputs[i].gpr[4], y = c.inputs[i].gpr[5];
    // The signed pair is the minimum divided by -1: for words, -2147483648 / -1 would be
    // 2147483648, one above INT32_MAX. Unsigned forms are undefined only for a zero divisor.
    bool undefined = doubleword ? (y == 0 || (is_signed && int64_t(x) == INT64_MIN && int64_t(y) == -1))
                                : (uint32_t(y) == 0 || (is_signed && int32_t(x) == INT32_MIN && int32_t(y) == -1));
    if (undefined) c.marks[i] |= kUndefinedQuotient;
  }
}

void AddArithmetic(CaseBuilder& b, Family& f, bool doubleword) {
  struct Binary {
    const char* name;
    bool uses_ca;
  };
  const Binary binaries[] = {{"add", false},   {"subf", false},  {"addc", false},  {"adde", true},
                             {"subfc", false}, {"subfe", true},  {"mullw", false}, {"mulhw", false},
                             {"mulhwu", false}, {"divw", false}, {"divwu", false}, {"mulld", false},
                             {"mulhd", false}, {"mulhdu", false}, {"divd", false}, {"divdu", false}};
  for (const Binary& op : binaries) {
    std::string name = op.name;
    bool is_doubleword_op = name == "mulld" || name == "mulhd" || name == "mulhdu" || name == "divd" || name == "divdu";
    if (is_doubleword_op && !doubleword) continue;
    for (const char* suffix : {"", "."}) {
      b.Add(f, name + suffix + " r3, r4, r5", b.Operands({4, 5}, op.uses_ca));
      // Must directly follow the Add, since it marks the case at the back of the list. The
      // unsigned names pass is_signed as false, so 0x80000000 / 0xFFFFFFFF stays a defined input
      // for divwu.
      if (name.rfind("div", 0) == 0) MarkQuotients(f.cases.back(), is_doubleword_op, name == "divw" || name == "divd");
    }
  }
  // The destination may be a source: the rules read their operands first.
  b.Add(f, "adde r4, r4, r4", b.Operands({4}, true));
  // Computes r4 - r5 into r5, and the carry also depends on the old r5, so writing the result
  // before deriving CA would show up here.
  b.Add(f, "subfc r5, r5, r4", b.Operands({4, 5}));

  for (const char* name : {"neg", "addze", "addme", "subfze", "subfme"}) {
    bool uses_ca = std::string(name) != "neg";
    for (const char* suffix : {"", "."}) {
      b.Add(f, std::string(name) + suffix + " r3, r4", b.Operands({4}, uses_ca));
    }
  }
  b.Add(f, "addze r10, r10", b.Operands({10}, true));

  for (int imm : kImmediates) {
    const std::string i = std::to_string(imm);
    b.Add(f, "addi r3, r4, " + i, b.Operands({4}, false, 8));
    // The immediate is shifted left 16 bits and sign-extended: -0x8000 adds 0xFFFFFFFF80000000 on
    // the 64-bit target.
    b.Add(f, "addis r3, r4, " + i, b.Operands({4}, false, 8));
    b.Add(f, "addic r3, r4, " + i, b.Operands({4}, false, 16));
    b.Add(f, "addic. r3, r4, " + i, b.Operands({4}, false, 16));
    b.Add(f, "subfic r3, r4, " + i, b.Operands({4}, false, 16));
    b.Add(f, "mulli r3, r4, " + i, b.Operands({4}, false, 8));
    b.Add(f, "li r3, " + i, b.Operands({}, false, 4));
    b.Add(f, "lis r3, " + i, b.Operands({}, false, 4));
  }
  // addi with rA = 0 means the literal 0, not r0.
  b.Add(f, "addi r3, 0, 5", b.Operands({0}, false, 4));
}

void AddLogic(CaseBuilder& b, Family& f) {
  for (const char* name : {"and", "andc", "or", "orc", "xor", "nand", "nor", "eqv"}) {
    for (const char* suffix : {"", "."}) b.Add(f, std::string(name) + suffix + " r3, r4, r5", b.Operands({4, 5}));
  }
  b.Add(f, "not r3, r4", b.Operands({4}));
  b.Add(f, "mr r3, r4", b.Operands({4}, false, 8));
  for (const char* name : {"extsb", "extsh", "cntlzw", "extsw", "cntlzd"}) {
    bool doubleword_op = std::string(name) == "extsw" || std::string(name) == "cntlzd";
    // These two exist only on 64-bit processors, so the 32-bit family leaves them out.
    if (doubleword_op && b.target() == Target::kPpc32) continue;
    for (const char* suffix : {"", "."}) b.Add(f, std::string(name) + suffix + " r3, r4", b.Operands({4}));
  }
  for (unsigned imm : kUnsignedImmediates) {
    const std::string i = std::to_string(imm);
    // The and forms exist only with the dot, which is why it is part of the name and no suffix
    // loop is used.
    for (const char* name : {"andi.", "andis.", "ori", "oris", "xori", "xoris"}) {
      b.Add(f, std::string(name) + " r3, r4, " + i, b.Operands({4}, false, 16));
    }
  }
}

}  // namespace

void AddIntegerFamilies(std::vector<Family>& out) {
  {
    Family f{"integer_arithmetic_32", Target::kPpc32, {}};
    // Each family has its own builder and so its own random sequence; adding a case shifts the
    // random inputs of later cases in this family, not those of the others.
    CaseBuilder b(f.target, f.name);
    AddArithmetic(b, f, false);
    out.push_back(std::move(f));
  }
  {
    Family f{"integer_arithmetic_64", Target::kPpc64, {}};
    CaseBuilder b(f.target, f.name);
    AddArithmetic(b, f, true);
    out.push_back(std::move(f));
  }
  {
    Family f{"integer_logic_32", Target::kPpc32, {}};
    CaseBuilder b(f.target, f.name);
    AddLogic(b, f);
    out.push_back(std::move(f));
  }
  {
    Family f{"integer_logic_64", Target::kPpc64, {}};
    CaseBuilder b(f.target, f.name);
    AddLogic(b, f);
    out.push_back(std::move(f));
  }
}

}  // namespace oracle
