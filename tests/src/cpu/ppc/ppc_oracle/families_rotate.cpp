// Rotates, masks and shifts.
#include "families.h"

namespace oracle {
namespace {

// Operands of the immediate word rotates, each from 0 to 31. Bits are numbered from the most
// significant, and mb > me makes the mask wrap: {8, 24, 7} selects bits 24 to 31 and 0 to 7, which
// is 0xFF0000FF.
struct Fields {
  unsigned sh, mb, me;
};
// Ordinary and wrapping masks, the extended mnemonics' shapes and the edge cases of the rules.
const Fields kWordFields[] = {{4, 0, 27}, {0, 28, 26}, {0, 16, 0}, {0, 0, 31}, {31, 0, 0}, {0, 31, 31}, {1, 1, 0},
                              {16, 16, 31}, {8, 24, 7}, {0, 31, 0}, {5, 27, 31}, {27, 5, 31}, {0, 1, 0}, {3, 29, 2}};

void AddWordRotates(CaseBuilder& b, Family& f) {
  std::vector<Fields> fields(std::begin(kWordFields), std::end(kWordFields));
  // mb and me are drawn independently, so nearly half of the random triples wrap as well.
  for (int i = 0; i < 10; ++i) {
    fields.push_back({unsigned(b.RandomBelow(32)), unsigned(b.RandomBelow(32)), unsigned(b.RandomBelow(32))});
  }
  for (const Fields& x : fields) {
    const std::string args = std::to_string(x.sh) + ", " + std::to_string(x.mb) + ", " + std::to_string(x.me);
    const std::string masks = std::to_string(x.mb) + ", " + std::to_string(x.me);
    for (const char* suffix : {"", "."}) {
      b.Add(f, std::string("rlwinm") + suffix + " r3, r4, " + args, b.Operands({4}, false, 8));
      // rlwimi keeps the bits of r3 outside the mask, so r3 is an input here and has to be varied
      // along with r4.
      b.Add(f, std::string("rlwimi") + suffix + " r3, r4, " + args, b.Operands({4, 3}, false, 8, 6));
      // rlwnm takes its rotate count from r5, so x.sh plays no part and only the mask fields are
      // printed.
      b.Add(f, std::string("rlwnm") + suffix + " r3, r4, r5, " + masks, b.Operands({4, 5}, false, 8, 6));
    }
  }
  for (const char* name : {"slw", "srw", "sraw"}) {
    for (const char* suffix : {"", "."}) b.Add(f, std::string(name) + suffix + " r3, r4, r5", b.Operands({4, 5}));
  }
  // Counts with bits above the six the word shifts read.
  for (uint64_t count : {32ull, 63ull, 64ull, 40ull, 31ull, 0x120ull}) {
    // Only r4 varies; r5 then gets the same count in each state. A count of 64 has its low six
    // bits zero and shifts nothing, while 0x120 reduces to 32, which empties slw and srw and
    // leaves only sign bits in sraw.
    std::vector<GuestState> inputs = b.Operands({4}, false, 8);
    for (auto& s : inputs) s.gpr[5] = b.Widen(count);
    for (const char* name : {"slw", "srw", "sraw"}) b.Add(f, std::string(name) + " r3, r4, r5", inputs);
  }
  for (unsigned sh : {0u, 1u, 2u, 15u, 16u, 31u, 5u}) {
    for (const char* suffix : {"", "."}) {
      b.Add(f, std::string("srawi") + suffix + " r3, r4, " + std::to_string(sh), b.Operands({4}, false, 16));
    }
  }
  // With source and destination the same, the carry has to come from the old r10, before the
  // result replaces it.
  b.Add(f, "srawi r10, r10, 1", b.Operands({10}));
}

void AddDoublewordRotates(CaseBuilder& b, Family& f) {
  const unsigned kShifts[] = {0, 1, 4, 16, 31, 32, 33, 48, 63};
  const unsigned kMasks[] = {0, 1, 31, 32, 33, 48, 63};
  for (unsigned sh : kShifts) {
    for (unsigned m : kMasks) {
      // Pairs stay when sh + m is a multiple of 3 or when either one is 32: (1, 31) is skipped,
      // (0, 33) and (1, 32) stay.
      if ((sh + m) % 3 != 0 && sh != 32 && m != 32) continue;  // a spread of pairs, not all of them
      const std::string args = std::to_string(sh) + ", " + std::to_string(m);
      // The second number is the mask's begin for rldicl and rldic but its end for rldicr: 48
      // keeps the low 16 bits in the first and the high 49 in rldicr.
      for (const char* name : {"rldicl", "rldicr", "rldic"}) {
        b.Add(f, std::string(name) + " r3, r4, " + args, b.Operands({4}, false, 4));
      }
      // The inserted mask runs from m to 63 - sh, so the pair (48, 33) wraps around bit 63.
      b.Add(f, "rldimi r3, r4, " + args, b.Operands({4, 3}, false, 4, 4));
    }
  }
  for (unsigned m : kMasks) {
    b.Add(f, "rldcl r3, r4, r5, " + std::to_string(m), b.Operands({4, 5}, false, 8, 6));
    b.Add(f, "rldcr r3, r4, r5, " + std::to_string(m), b.Operands({4, 5}, false, 8, 6));
  }
  for (const char* name : {"rldicl.", "rldicr.", "rldic.", "rldimi."}) b.Add(f, std::string(name) + " r3, r4, 7, 9", b.Operands({4}));
  b.Add(f, "rldcl. r3, r4, r5, 3", b.Operands({4, 5}));
  b.Add(f, "clrldi r3, r4, 32", b.Operands({4}));
  for (const char* name : {"sld", "srd", "srad", "slw", "srw", "sraw"}) {
    for (const char* suffix : {"", "."}) b.Add(f, std::string(name) + suffix + " r3, r4, r5", b.Operands({4, 5}));
  }
  // Doubleword shifts read seven bits of the count: 128 acts as 0, 200 as 72 and 0x1C0 as 64. From
  // 64 up, sld and srd give zero and srad gives copies of the sign.
  for (uint64_t count : {64ull, 128ull, 127ull, 200ull, 63ull, 0x1C0ull}) {
    std::vector<GuestState> inputs = b.Operands({4}, false, 8);
    for (auto& s : inputs) s.gpr[5] = count;
    for (const char* name : {"sld", "srd", "srad"}) b.Add(f, std::string(name) + " r3, r4, r5", inputs);
  }
  for (unsigned sh : {0u, 1u, 31u, 32u, 33u, 63u}) {
    for (const char* suffix : {"", "."}) {
      b.Add(f, std::string("sradi") + suffix + " r3, r4, " + std::to_string(sh), b.Operands({4}, false, 8));
    }
  }
  // Word rotates with a wrapping mask leave the rotated word in the upper half: only 64-bit values show it.
  for (const Fields& x : kWordFields) {
    const std::string args = std::to_string(x.sh) + ", " + std::to_string(x.mb) + ", " + std::to_string(x.me);
    b.Add(f, "rlwinm r3, r4, " + args, b.Operands({4}, false, 8));
    b.Add(f, "rlwimi r3, r4, " + args, b.Operands({4, 3}, false, 8, 6));
    b.Add(f, "rlwnm r3, r4, r5, " + std::to_string(x.mb) + ", " + std::to_string(x.me), b.Operands({4, 5}, false, 8, 6));
  }
  // The sign of the low word fills the upper half of r3, and the upper half of r4 must affect
  // neither the result nor the carry.
  for (unsigned sh : {0u, 1u, 31u}) b.Add(f, "srawi r3, r4, " + std::to_string(sh), b.Operands({4}));
}

}  // namespace

void AddRotateFamilies(std::vector<Family>& out) {
  {
    Family f{"rotate_shift_32", Target::kPpc32, {}};
    CaseBuilder b(f.target, f.name);
    AddWordRotates(b, f);
    out.push_back(std::move(f));
  }
  {
    Family f{"rotate_shift_64", Target::kPpc64, {}};
    CaseBuilder b(f.target, f.name);
    AddDoublewordRotates(b, f);
    out.push_back(std::move(f));
  }
}

}  // namespace oracle
