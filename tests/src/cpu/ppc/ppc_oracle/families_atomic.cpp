// Reservations, barriers and traps.
#include <cstring>

#include "families.h"

namespace oracle {
namespace {

// r4 = a word-aligned address in the scratch block; r6 = another one whose word sometimes equals r4's.
std::vector<GuestState> Reservations(CaseBuilder& b, int count, unsigned size) {
  std::vector<GuestState> out;
  for (int i = 0; i < count; ++i) {
    GuestState s = b.Fresh();
    uint32_t at = uint32_t(b.RandomBelow(kMemSize / 2 / size)) * size;
    uint32_t other = kMemSize / 2 + uint32_t(b.RandomBelow(kMemSize / 2 / size)) * size;
    s.gpr[4] = b.Widen(kScratch + at);
    s.gpr[6] = b.Widen(kScratch + other);
    switch (i % 4) {
      case 0: std::memcpy(&s.mem[other], &s.mem[at], size); break;  // the other word holds the same value
      case 1: std::memset(&s.mem[at], 0, size); break;               // a word equal to a fresh reservation cell
      default: break;
    }
    // r5 sometimes stores back the value the word holds (big-endian image read as the register value).
    if (i % 3 == 0) {
      uint64_t v = 0;
      for (unsigned k = 0; k < size; ++k) v = v << 8 | s.mem[at + k];
      s.gpr[5] = (b.target() == Target::kPpc32) ? b.Widen(v) : v;
    }
    out.push_back(s);
  }
  return out;
}

void AddReservations(CaseBuilder& b, Family& f, bool doubleword) {
  const std::string lx = doubleword ? "ldarx" : "lwarx", sx = doubleword ? "stdcx." : "stwcx.";
  const std::string st = doubleword ? "std" : "stw";
  const unsigned size = doubleword ? 8 : 4;
  b.Add(f, lx + " r3, 0, r4\n" + sx + " r5, 0, r4", Reservations(b, 48, size), "reserve-store");
  b.Add(f, lx + " r3, 0, r4\n" + st + " r7, 0(r4)\n" + sx + " r5, 0, r4", Reservations(b, 32, size), "reserve-store");
  b.Add(f, lx + " r3, 0, r4\n" + st + " r3, 0(r4)\n" + sx + " r5, 0, r4", Reservations(b, 16, size), "reserve-store");
  // Where the reservation rule deliberately differs from the hardware's.
  b.Add(f, lx + " r3, 0, r4\n" + sx + " r5, 0, r6", Reservations(b, 32, size), "store-elsewhere");
  b.Add(f, lx + " r3, 0, r4\n" + sx + " r5, 0, r4\n" + sx + " r5, 0, r4", Reservations(b, 32, size), "store-twice");
  b.Add(f, sx + " r5, 0, r4", Reservations(b, 32, size), "store-unreserved");
  for (const char* barrier : {"sync", "lwsync", "eieio", "isync"}) b.Add(f, barrier, b.Operands({}, false, 4));
}

void AddTraps(CaseBuilder& b, Family& f, bool doubleword) {
  const std::string reg = doubleword ? "td" : "tw", imm = doubleword ? "tdi" : "twi";
  for (unsigned to = 0; to < 32; ++to) {
    b.Add(f, reg + " " + std::to_string(to) + ", r4, r5", b.Operands({4, 5}, false, 16, 8));
  }
  for (unsigned to : {1u, 2u, 4u, 8u, 16u, 6u, 24u, 31u}) {
    for (int value : {0, -1, 5, 0x7FFF}) {
      b.Add(f, imm + " " + std::to_string(to) + ", r4, " + std::to_string(value), b.Operands({4}, false, 8));
    }
  }
  if (doubleword) {  // the word forms ignore the upper words
    for (unsigned to : {4u, 16u, 1u}) b.Add(f, "tw " + std::to_string(to) + ", r4, r5", b.Operands({4, 5}, false, 16, 8));
  }
}

}  // namespace

void AddAtomicAndTrapFamilies(std::vector<Family>& out) {
  {
    Family f{"reservation_32", Target::kPpc32, {}};
    CaseBuilder b(f.target, f.name);
    AddReservations(b, f, false);
    out.push_back(std::move(f));
  }
  {
    Family f{"reservation_64", Target::kPpc64, {}};
    CaseBuilder b(f.target, f.name);
    AddReservations(b, f, true);
    out.push_back(std::move(f));
  }
  {
    Family f{"trap_32", Target::kPpc32, {}};
    CaseBuilder b(f.target, f.name);
    AddTraps(b, f, false);
    out.push_back(std::move(f));
  }
  {
    Family f{"trap_64", Target::kPpc64, {}};
    CaseBuilder b(f.target, f.name);
    AddTraps(b, f, true);
    out.push_back(std::move(f));
  }
}

}  // namespace oracle
