// Loads and stores with their update, indexed and byte-reversed forms, and the cache-block instructions. Address
// registers point into the scratch block, which has the same guest address under qemu and in our guest memory.
#include "families.h"

namespace oracle {
namespace {

// r4 = a base inside the scratch block, r5 = an index (negative ones too); EA stays inside the block.
std::vector<GuestState> Addresses(CaseBuilder& b, int count, int align = 1) {
  std::vector<GuestState> out;
  for (int i = 0; i < count; ++i) {
    GuestState s = b.Fresh();
    uint64_t base = kScratch + 96 + (b.RandomBelow(64) & ~uint64_t(align - 1));
    int64_t index = (int64_t(b.RandomBelow(64)) - 32) & ~int64_t(align - 1);
    s.gpr[4] = b.Widen(base);
    s.gpr[5] = b.Widen(uint64_t(index));
    out.push_back(s);
  }
  return out;
}

void AddWordMemory(CaseBuilder& b, Family& f) {
  const char* const displacements[] = {"0", "4", "-4", "7", "33", "-31"};
  for (const char* d : displacements) {
    for (const char* op : {"lbz", "lhz", "lha", "lwz", "lbzu", "lhzu", "lhau", "lwzu"}) {
      b.Add(f, std::string(op) + " r3, " + d + "(r4)", Addresses(b, 12));
    }
    for (const char* op : {"stb", "sth", "stw", "stbu", "sthu", "stwu"}) {
      b.Add(f, std::string(op) + " r3, " + d + "(r4)", Addresses(b, 12));
    }
  }
  for (const char* op : {"lbzx", "lhzx", "lhax", "lwzx", "lbzux", "lhzux", "lhaux", "lwzux", "lhbrx", "lwbrx", "stbx",
                         "sthx", "stwx", "stbux", "sthux", "stwux", "sthbrx", "stwbrx"}) {
    b.Add(f, std::string(op) + " r3, r4, r5", Addresses(b, 24));
  }
  // rA = 0 is the literal 0: the address is rB alone.
  b.Add(f, "lwzx r3, 0, r4", Addresses(b, 8));
  b.Add(f, "stwbrx r3, 0, r4", Addresses(b, 8));
  // The base register updated by a store of itself, as in stwu r1, -128(r1).
  b.Add(f, "stwu r4, -64(r4)", Addresses(b, 12));
  for (const char* op : {"dcbz", "dcbt", "dcbtst", "dcbf", "dcbst", "icbi"}) {
    b.Add(f, std::string(op) + " r4, r5", Addresses(b, 24));
  }
  b.Add(f, "dcbz 0, r4", Addresses(b, 8));
}

void AddDoublewordMemory(CaseBuilder& b, Family& f) {
  for (const char* d : {"0", "8", "-16", "4"}) {
    for (const char* op : {"ld", "ldu", "lwa", "std", "stdu"}) b.Add(f, std::string(op) + " r3, " + d + "(r4)", Addresses(b, 12));
    for (const char* op : {"lwz", "lha", "lhz", "lwzu"}) b.Add(f, std::string(op) + " r3, " + d + "(r4)", Addresses(b, 8));
  }
  for (const char* op : {"ldx", "ldux", "lwax", "lwaux", "stdx", "stdux", "lwzx", "lhax"}) {
    b.Add(f, std::string(op) + " r3, r4, r5", Addresses(b, 24));
  }
  // dcbz128: the dcbz encoding with the L bit. A power9 cache block is 128 bytes, so qemu zeroes what the rule does.
  for (unsigned ra : {0u, 4u}) {
    char word[32];
    std::snprintf(word, sizeof(word), ".long 0x%08X", 0x7C2007ECu | ra << 16 | 5u << 11);
    std::vector<GuestState> inputs = Addresses(b, 24);
    if (ra == 0) {
      for (auto& s : inputs) s.gpr[5] = kScratch + b.RandomBelow(kMemSize);
    }
    b.Add(f, word, inputs, "dcbz128");
  }
}

}  // namespace

void AddMemoryFamilies(std::vector<Family>& out) {
  {
    Family f{"memory_32", Target::kPpc32, {}};
    CaseBuilder b(f.target, f.name);
    AddWordMemory(b, f);
    out.push_back(std::move(f));
  }
  {
    Family f{"memory_64", Target::kPpc64, {}};
    CaseBuilder b(f.target, f.name);
    AddDoublewordMemory(b, f);
    out.push_back(std::move(f));
  }
}

}  // namespace oracle
