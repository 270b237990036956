// A small translator for the differential check of control flow: reads a 32-bit PowerPC ELF program built from
// guest_program.c and writes C++ in the form of translated code, one host function per function symbol (with the
// direct form that translated callers use, see DirectForm), using the rules of the common header. It knows just the instructions such programs use and stops with a message at any
// other. Test code: the real title's translation is made elsewhere.
//
//   test_translator <program.elf> <out.cpp> [namespace]
//
// With a namespace, everything the translation defines is inside it, so that several programs can share one binary.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cpu/ppc/guest_abi.h"

namespace {

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

struct Segment {
  uint32_t address;
  std::vector<uint8_t> bytes;  // file bytes, then zeros up to the memory size
};
struct Function {
  std::string name;
  uint32_t address;
  uint32_t size;
};

struct Image {
  std::vector<uint8_t> file;
  uint32_t entry = 0;
  std::vector<Segment> segments;
  std::vector<Function> functions;

  // A word of the loaded image, or nothing outside every segment.
  std::optional<uint32_t> Word(uint32_t address) const {
    for (const auto& s : segments) {
      if (address >= s.address && uint64_t(address) + 4 <= uint64_t(s.address) + s.bytes.size()) {
        return Be32(&s.bytes[address - s.address]);
      }
    }
    return std::nullopt;
  }
};

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

Image ReadElf(const std::string& path) {
  Image img;
  std::ifstream in(path, std::ios::binary);
  img.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const auto& f = img.file;
  auto need = [&](uint64_t end) {
    if (end > f.size()) Fail("truncated ELF file " + path);
  };
  need(52);
  if (f[0] != 0x7F || f[1] != 'E' || f[4] != 1 || f[5] != 2 || Be16(&f[18]) != 20) Fail("not a 32-bit PowerPC ELF");
  img.entry = Be32(&f[24]);
  const uint32_t phoff = Be32(&f[28]), shoff = Be32(&f[32]);
  const uint16_t phnum = Be16(&f[44]), shnum = Be16(&f[48]);
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint8_t* ph = &f[phoff + 32u * i];
    need(phoff + 32ull * (i + 1));
    if (Be32(ph) != 1) continue;  // PT_LOAD
    const uint32_t offset = Be32(ph + 4), vaddr = Be32(ph + 8), filesz = Be32(ph + 16), memsz = Be32(ph + 20);
    need(uint64_t(offset) + filesz);
    Segment s{vaddr, std::vector<uint8_t>(f.begin() + offset, f.begin() + offset + filesz)};
    s.bytes.resize(memsz, 0);
    img.segments.push_back(std::move(s));
  }
  need(shoff + 40ull * shnum);
  for (uint16_t i = 0; i < shnum; ++i) {
    const uint8_t* sh = &f[shoff + 40u * i];
    if (Be32(sh + 4) != 2) continue;  // SHT_SYMTAB
    const uint32_t offset = Be32(sh + 16), size = Be32(sh + 20), link = Be32(sh + 24);
    const uint8_t* strtab = &f[shoff + 40u * link];
    const uint32_t stroff = Be32(strtab + 16);
    need(uint64_t(offset) + size);
    for (uint32_t at = offset; at + 16 <= offset + size; at += 16) {
      const uint8_t* sym = &f[at];
      if ((sym[12] & 15) != 2 || Be32(sym + 8) == 0) continue;  // STT_FUNC with a size
      std::string name(reinterpret_cast<const char*>(&f[stroff + Be32(sym)]));
      img.functions.push_back({name, Be32(sym + 4), Be32(sym + 8)});
    }
  }
  std::sort(img.functions.begin(), img.functions.end(), [](auto& a, auto& b) { return a.address < b.address; });
  return img;
}

std::string HostName(uint32_t address) { return fmt::format("sub_{:08X}", address); }
std::string R(unsigned n) { return fmt::format("ctx.r{}", n); }
std::string Label(uint32_t address) { return fmt::format("loc_{:08X}", address); }

std::string DirectName(uint32_t address) { return HostName(address) + "_direct"; }

// The stack pointer and the first argument/result register cross every guest call and return, so between translated
// functions they travel in host registers: each function has a direct form that takes r1 and r3 as arguments and
// returns them, and its PPC_FUNC (what the function table, indirect calls and the host call) runs the direct form on
// the record's cells and writes them back. Inside the direct form the two registers are locals; the record's cells
// are brought up to date before anything else that receives the record (system calls, traps, indirect calls, the
// loop form of the mode test, whose cold path passes the cells through) and read back after it, and such statements
// use the cells themselves. A direct call passes the locals, a return hands them back: at every point where the
// record can be observed it holds what the guest's registers hold. With align_loops the direct form's loops start on
// a 64-byte line (for a loop stepped with one cursor, see StepWithOneCursor).
std::string DirectForm(uint32_t address, const std::string& body, bool align_loops) {
  static const std::regex kDirectCall(R"((return )?(sub_[0-9A-F]{8})\(ctx, base\);)");
  static const std::regex kLocalCell(R"(ctx\.r([13])(?![0-9]))");
  // Rules that receive the record but touch neither cell: the fenced mode steps and the condition-register rules.
  static const std::regex kCellFree(
      R"(ppc_(scalar|vector)_mode_(test|set)\(ctx\)|ppc_(cr_bit|mfcr|mtcrf|mcrf|mffs)\(ctx\b)");
  static const std::regex kRecord(R"(\bctx\b(?!\.))");
  static const std::regex kGoto(R"(goto loc_[0-9A-F]{8})");
  const std::string locals_out = "return {r1.u64, r3.u64};", cells_out = "return {ctx.r1.u64, ctx.r3.u64};";
  std::string out = fmt::format(
      "{}static DirectResult {}(PPCContext& __restrict ctx, uint8_t* __restrict base, uint64_t in_r1, uint64_t in_r3) {{\n"
      "  ziv::ppc::Register r1, r3;\n  r1.u64 = in_r1;\n  r3.u64 = in_r3;\n",
      align_loops ? "TRANSLATED_ALIGN_LOOPS " : "", DirectName(address));
  size_t from = 0;
  for (size_t to; (to = body.find('\n', from)) != std::string::npos; from = to + 1) {
    std::string line = body.substr(from, to - from);
    std::string direct;
    auto tail = line.cbegin();
    for (std::sregex_iterator m(line.begin(), line.end(), kDirectCall), end; m != end; ++m) {
      direct.append(tail, (*m)[0].first);
      direct += (*m)[1].matched
                    ? fmt::format("return {}_direct(ctx, base, r1.u64, r3.u64);", (*m)[2].str())
                    : fmt::format("{{ const DirectResult out = {}_direct(ctx, base, r1.u64, r3.u64); r1.u64 = out.r1; "
                                  "r3.u64 = out.r3; }}",
                                  (*m)[2].str());
      tail = (*m)[0].second;
    }
    direct.append(tail, line.cend());
    const bool plain = direct != line;  // a direct call passes the locals: nothing else in its statement needs the cells
    const std::string rest = std::regex_replace(direct, kCellFree, "");
    if (!plain && std::regex_search(rest, kRecord)) {
      for (size_t at; (at = direct.find("return ppc_call_indirect(")) != std::string::npos;) {
        const size_t end = direct.find(';', at);
        direct.replace(at, end + 1 - at, "{ " + direct.substr(at + 7, end + 1 - at - 7) + " " + cells_out + " }");
      }
      for (size_t at = 0; (at = direct.find("return;", at)) != std::string::npos; at += cells_out.size()) {
        direct.replace(at, 7, cells_out);
      }
      direct = std::regex_replace(direct, kGoto, "{ r1.u64 = ctx.r1.u64; r3.u64 = ctx.r3.u64; $&; }");
      out += "  ctx.r1.u64 = r1.u64; ctx.r3.u64 = r3.u64;\n" + direct + "\n  r1.u64 = ctx.r1.u64; r3.u64 = ctx.r3.u64;\n";
      continue;
    }
    direct = std::regex_replace(direct, kLocalCell, "r$1");
    for (size_t at = 0; (at = direct.find("return;", at)) != std::string::npos; at += locals_out.size()) {
      direct.replace(at, 7, locals_out);
    }
    out += direct + "\n";
  }
  out += "  " + locals_out + "\n}\n";
  return out + fmt::format("PPC_FUNC({}) {{\n  const DirectResult out = {}(ctx, base, ctx.r1.u64, ctx.r3.u64);\n"
                           "  ctx.r1.u64 = out.r1;\n  ctx.r3.u64 = out.r3;\n}}\n\n",
                           HostName(address), DirectName(address));
}

class FunctionTranslator {
 public:
  FunctionTranslator(const Image& img, const Function& fn, const std::set<uint32_t>& entries)
      : img_(img), fn_(fn), entries_(entries) {}

  std::string Translate() {
    for (uint32_t pc = fn_.address; pc < fn_.address + fn_.size; pc += 4) words_.push_back(Word(pc));
    FindLabelsAndTables();
    FindLoopsAndCells();
    std::vector<std::string> statements;
    for (size_t i = 0; i < words_.size(); ++i) {
      const uint32_t pc = fn_.address + 4 * uint32_t(i);
      if (labels_.count(pc)) {
        mode_.AtBranchTarget();
        compares_.clear();
      }
      pc_ = pc;
      statements.push_back(Emit(words_[i], pc));
      TrackCompares(statements.back());
    }
    const std::map<uint32_t, std::set<unsigned>> captures = KeepHighWordsInLoops(statements);
    const std::map<uint32_t, std::set<unsigned>> carried = CarryLowWordsInInnerLoops(statements, captures);
    const std::map<uint32_t, std::set<unsigned>> singles = CarrySinglesInInnerLoops(statements);
    const std::map<uint32_t, std::string> stepped = StepWithOneCursor(statements, carried);
    std::set<unsigned> kept, kept_low, kept_single;
    for (const auto& [head, registers] : captures) kept.insert(registers.begin(), registers.end());
    for (const auto& [head, registers] : carried) kept_low.insert(registers.begin(), registers.end());
    for (const auto& [head, registers] : singles) kept_single.insert(registers.begin(), registers.end());

    std::string out = "  uint32_t ea;\n  (void)ea;\n";
    if (!tables_.empty()) out += "  uint32_t jump_index = 0;\n";
    for (unsigned r : kept) out += fmt::format("  uint64_t high_r{} = 0;  // r{}'s upper word in the loops below\n", r, r);
    // Zero-extended in a 64-bit local: the host address of an access through it is then the local itself, so the
    // carried word and the address formed from it are one host register (a 32-bit local needs a copy per update).
    for (unsigned r : kept_low) out += fmt::format("  uint64_t low_r{} = 0;  // r{}'s lower word in an inner loop\n", r, r);
    for (unsigned f : kept_single) out += fmt::format("  float single_f{} = 0.0f;  // f{} as a single in an inner loop\n", f, f);
    for (size_t i = 0; i < words_.size(); ++i) {
      const uint32_t pc = fn_.address + 4 * uint32_t(i);
      if (auto capture = captures.find(pc); capture != captures.end()) {
        for (unsigned r : capture->second) out += fmt::format("  high_r{} = {}.u64 & 0xFFFFFFFF00000000ull;\n", r, R(r));
      }
      if (auto capture = carried.find(pc); capture != carried.end()) {
        for (unsigned r : capture->second) out += fmt::format("  low_r{} = {}.u32;\n", r, R(r));
      }
      if (auto capture = singles.find(pc); capture != singles.end()) {
        for (unsigned f : capture->second) out += fmt::format("  single_f{0} = float(ctx.f[{0}]);\n", f);
      }
      if (auto fast = stepped.find(pc); fast != stepped.end()) out += fast->second;
      if (labels_.count(pc)) out += Label(pc) + ":;\n";
      if (auto load = loads_.find(pc); load != loads_.end()) {
        out += fmt::format("  jump_index = {}.u32 >> 2;  // the table index before scaling\n", R(load->second));
      }
      out += "  " + statements[i] + "\n";
    }
    return DirectForm(fn_.address, out, !stepped.empty());
  }

 private:
  uint32_t Word(uint32_t address) const {
    auto w = img_.Word(address);
    if (!w) Fail(fmt::format("no code at {:08X}", address));
    return *w;
  }
  bool Inside(uint32_t target) const { return target >= fn_.address && target < fn_.address + fn_.size; }

  struct JumpTable {
    unsigned scaled_register;
    uint32_t load_pc;  // the lwzx, which may overwrite the scaled index: the index is taken just before it
    std::vector<uint32_t> targets;
  };

  // A bctr preceded by mtctr of a value loaded from a table (absolute, or relative to the table's address).
  std::optional<JumpTable> RecogniseJumpTable(size_t at) const {
    std::optional<unsigned> ctr_source;
    std::map<unsigned, uint32_t> constants;
    std::optional<unsigned> loaded, scaled, table_reg, relative_base;
    uint32_t load_pc = 0;
    const size_t from = at >= 12 ? at - 12 : 0;
    for (size_t i = from; i < at; ++i) {
      const uint32_t w = words_[i];
      const unsigned op = w >> 26, d = (w >> 21) & 31, a = (w >> 16) & 31, b = (w >> 11) & 31;
      const unsigned xo = (w >> 1) & 0x3FF;
      if (op == 15 && a == 0) constants[d] = uint32_t(int32_t(int16_t(w & 0xFFFF)) << 16);        // lis
      if (op == 14 && a != 0 && constants.count(a)) constants[d] = constants[a] + int16_t(w & 0xFFFF);  // addi
      if (op == 31 && xo == 23) {  // lwzx rD, rA, rB
        loaded = d;
        table_reg = a;
        scaled = b;
        load_pc = fn_.address + 4 * uint32_t(i);
      }
      if (op == 31 && xo == 266 && loaded && (a == *loaded || b == *loaded)) relative_base = a == *loaded ? b : a;
      if (op == 31 && xo == 467 && (a | b << 5) == 9) ctr_source = d;  // mtctr
    }
    if (!ctr_source || !loaded || !table_reg || !constants.count(*table_reg)) return std::nullopt;
    const uint32_t table = constants.at(*table_reg);
    const bool relative = relative_base.has_value();
    // The number of entries: from the mask of the scaling rlwinm, or the bound of an earlier cmplwi.
    std::optional<uint32_t> count;
    for (size_t i = from; i < at; ++i) {
      const uint32_t w = words_[i];
      if ((w >> 26) == 21 && ((w >> 16) & 31) == *scaled && ((w >> 11) & 31) == 2) {
        const uint32_t mask = uint32_t(ppc_mask(((w >> 6) & 31) + 32, ((w >> 1) & 31) + 32));
        if ((mask & 3) == 0 && mask != 0xFFFFFFFC) count = (mask >> 2) + 1;
      }
    }
    for (size_t i = (at >= 24 ? at - 24 : 0); !count && i < at; ++i) {
      if ((words_[i] >> 26) == 10) count = (words_[i] & 0xFFFF) + 1;  // cmplwi crN, rIndex, max
    }
    if (!count) return std::nullopt;
    JumpTable jt{*scaled, load_pc, {}};
    for (uint32_t k = 0; k < *count; ++k) {
      uint32_t e = Word(table + 4 * k);
      uint32_t target = relative ? table + e : e;
      if (!Inside(target)) return std::nullopt;
      jt.targets.push_back(target);
    }
    return jt;
  }

  void FindLabelsAndTables() {
    for (size_t i = 0; i < words_.size(); ++i) {
      const uint32_t w = words_[i], pc = fn_.address + 4 * uint32_t(i), op = w >> 26;
      if (op == 16 && !(w & 2)) {
        uint32_t t = pc + int16_t(w & 0xFFFC);
        if (Inside(t)) labels_.insert(t);
      } else if (op == 18 && !(w & 2)) {
        uint32_t t = pc + (int32_t((w & 0x03FFFFFC) << 6) >> 6);
        if (Inside(t) && !(w & 1)) labels_.insert(t);
      } else if (op == 19 && ((w >> 1) & 0x3FF) == 528 && !(w & 1)) {
        if (auto jt = RecogniseJumpTable(i)) {
          for (uint32_t t : jt->targets) labels_.insert(t);
          loads_[jt->load_pc] = jt->scaled_register;
          tables_[pc] = *jt;
        }
      }
    }
  }

  // The ranges that backward branches close, and every floating-point and general-register cell the function names
  // (an over-estimate: every register field of every instruction), for the loop form of the scalar mode test.
  void FindLoopsAndCells() {
    for (size_t i = 0; i < words_.size(); ++i) {
      const uint32_t w = words_[i], pc = fn_.address + 4 * uint32_t(i), op = w >> 26;
      const unsigned d = (w >> 21) & 31, a = (w >> 16) & 31, b = (w >> 11) & 31, c = (w >> 6) & 31;
      general_cells_ |= 1u << d | 1u << a | 1u << b;
      const unsigned xo = (w >> 1) & 0x3FF;
      const bool fp_indexed = op == 31 && (xo == 535 || xo == 567 || xo == 599 || xo == 631 || xo == 663 || xo == 695 ||
                                           xo == 727 || xo == 759 || xo == 983);
      if ((op >= 48 && op <= 55) || fp_indexed) {
        float_cells_ |= 1u << d;
        if (a == 0 && op != 31) constant_address_fp_load_ = true;  // a D-form access at 0 + d
      }
      if (op == 59 || op == 63) float_cells_ |= 1u << d | 1u << a | 1u << b | 1u << c;
      if (op == 4) vector_unit_ = true;
      std::optional<uint32_t> target;
      if (op == 16 && !(w & 2)) target = pc + int16_t(w & 0xFFFC);
      if (op == 18 && !(w & 2)) target = pc + (int32_t((w & 0x03FFFFFC) << 6) >> 6);
      if (target && Inside(*target) && *target <= pc) loops_.push_back({*target, pc});
    }
  }
  // Every branch (and jump-table entry) that lands in [head, back] comes from inside it: the loop is entered only by
  // falling into its head.
  bool EnteredOnlyAtHead(uint32_t head, uint32_t back) const {
    auto inside = [&](uint32_t pc) { return pc >= head && pc <= back; };
    for (size_t i = 0; i < words_.size(); ++i) {
      const uint32_t w = words_[i], pc = fn_.address + 4 * uint32_t(i), op = w >> 26;
      std::optional<uint32_t> target;
      if (op == 16 && !(w & 2)) target = pc + int16_t(w & 0xFFFC);
      if (op == 18 && !(w & 2)) target = pc + (int32_t((w & 0x03FFFFFC) << 6) >> 6);
      if (target && inside(*target) && !inside(pc)) return false;
    }
    for (const auto& [pc, table] : tables_) {
      for (uint32_t t : table.targets) {
        if (inside(t) && !inside(pc)) return false;
      }
    }
    return true;
  }

  // A loop that moves a pointer register only by the update forms (lwzu, stwu ...) leaves its upper word as it was
  // on entry. ppc_set_low_word keeps that word by a mask and a merge on every update, which the host compiler
  // cannot take out of the loop; with the word taken once before the loop, an update is one merge with it. Only for
  // loops entered by falling into their first instruction (every branch into them comes from inside) and without
  // anything that receives the whole record (calls, system calls, traps). Rewrites the updates inside such loops
  // and returns, by loop head, the registers whose upper word is taken there.
  std::map<uint32_t, std::set<unsigned>> KeepHighWordsInLoops(std::vector<std::string>& statements) const {
    std::map<uint32_t, std::set<unsigned>> captures;
    auto index = [&](uint32_t pc) { return size_t(pc - fn_.address) / 4; };
    for (const auto& [head, back] : loops_) {
      if (!EnteredOnlyAtHead(head, back)) continue;
      std::set<unsigned> updated, written;
      bool receives_record = false;
      static const std::regex kUpdate(R"(ppc_set_low_word\(ctx\.r(\d+), ea\);)");
      static const std::regex kWrite(R"(ctx\.r(\d+)\.[us]64 = )");
      static const std::regex kModeStep(R"(ppc_(scalar|vector)_mode_(test|set)(_in_loop<[^>]*>)?\(ctx\);)");
      for (size_t i = index(head); i <= index(back); ++i) {
        const std::string& st = statements[i];
        const std::string rest = std::regex_replace(st, kModeStep, "");  // mode steps touch no general register
        receives_record = receives_record || rest.find("(ctx,") != std::string::npos ||
                          rest.find("(ctx)") != std::string::npos;
        for (auto m = std::sregex_iterator(st.begin(), st.end(), kUpdate); m != std::sregex_iterator(); ++m) {
          updated.insert(unsigned(std::stoul((*m)[1])));
        }
        for (auto m = std::sregex_iterator(st.begin(), st.end(), kWrite); m != std::sregex_iterator(); ++m) {
          written.insert(unsigned(std::stoul((*m)[1])));
        }
      }
      if (receives_record) continue;
      for (unsigned r : updated) {
        if (written.count(r)) continue;
        captures[head].insert(r);
        const std::string from = fmt::format("ppc_set_low_word({}, ea);", R(r));
        const std::string to = fmt::format("{}.u64 = high_r{} | ea;", R(r), r);
        for (size_t i = index(head); i <= index(back); ++i) {
          for (size_t at; (at = statements[i].find(from)) != std::string::npos;) statements[i].replace(at, from.size(), to);
        }
      }
    }
    return captures;
  }

  // In an innermost loop of the kind above that is left only by returning or by falling through its last
  // instruction (no branch out), the register's lower word is carried in a local of its own and the cell is
  // written once on the way out: the loop's updates are then a plain 32-bit add with no merge at all. Reads inside the loop read the local (with the kept
  // upper word for 64-bit views). Not for loops with a jump table, which read cells in their own statements.
  // Returns, by loop head, the registers carried so.
  std::map<uint32_t, std::set<unsigned>> CarryLowWordsInInnerLoops(
      std::vector<std::string>& statements, const std::map<uint32_t, std::set<unsigned>>& captures) const {
    std::map<uint32_t, std::set<unsigned>> carried;
    auto index = [&](uint32_t pc) { return size_t(pc - fn_.address) / 4; };
    static const std::regex kGoto(R"(goto loc_([0-9A-F]{8});)");
    for (const auto& [head, back] : loops_) {
      const auto capture = captures.find(head);
      if (capture == captures.end()) continue;
      auto inside = [&](uint32_t pc) { return pc >= head && pc <= back; };
      const bool innermost = std::none_of(loops_.begin(), loops_.end(), [&](auto& other) {
        return other != std::pair{head, back} && inside(other.first) && inside(other.second);
      });
      const bool has_table = std::any_of(loads_.begin(), loads_.end(), [&](auto& l) { return inside(l.first); }) ||
                             std::any_of(tables_.begin(), tables_.end(), [&](auto& t) { return inside(t.first); });
      bool leaves_early = false;
      for (size_t i = index(head); i <= index(back); ++i) {
        const std::string& st = statements[i];
        for (std::sregex_iterator m(st.begin(), st.end(), kGoto), end; m != end; ++m) {
          leaves_early = leaves_early || !inside(uint32_t(std::stoul((*m)[1], nullptr, 16)));
        }
      }
      // One carrying per loop head, and only for a loop that is itself entered only at its head.
      if (!innermost || has_table || leaves_early || carried.count(head) || !EnteredOnlyAtHead(head, back)) continue;
      std::string write_back;
      for (unsigned r : capture->second) {
        const std::string update = fmt::format("{}.u64 = high_r{} | ea;", R(r), r);
        const std::regex read(fmt::format(R"(ctx\.r{}\.(u64|s64|u32|s32|u16|s16|u8|s8)\b)", r));
        for (size_t i = index(head); i <= index(back); ++i) {
          std::string& st = statements[i];
          for (size_t at; (at = st.find(update)) != std::string::npos;) st.replace(at, update.size(), fmt::format("low_r{} = ea;", r));
          std::string rewritten;
          auto from = st.cbegin();
          for (std::sregex_iterator m(st.begin(), st.end(), read), end; m != end; ++m) {
            rewritten.append(from, (*m)[0].first);
            const std::string view = (*m)[1], full = fmt::format("(high_r{} | low_r{})", r, r);
            if (view == "u64") rewritten += full;
            else if (view == "s64") rewritten += "int64_t" + full;
            else if (view == "u32") rewritten += fmt::format("uint32_t(low_r{})", r);
            else rewritten += fmt::format("{}int{}_t(low_r{})", view[0] == 'u' ? "u" : "", view.substr(1), r);
            from = (*m)[0].second;
          }
          rewritten.append(from, st.cend());
          st = rewritten;
        }
        carried[head].insert(r);
        write_back += fmt::format("{}.u64 = high_r{} | low_r{}; ", R(r), r, r);
      }
      for (size_t i = index(head); i <= index(back); ++i) {
        std::string& st = statements[i];
        for (size_t at = 0; (at = st.find("return;", at)) != std::string::npos;) {
          const std::string returning = "{ " + write_back + "return; }";
          st.replace(at, 7, returning);
          at += returning.size();
        }
      }
      statements[index(back)] += " " + write_back.substr(0, write_back.size() - 1);  // falling out of the loop
    }
    return carried;
  }

  // An innermost loop whose value in an FPR crosses the back edge keeps it in the cell, a double, though every
  // single-precision rule makes a single: the host then converts to double at the back edge and back to single at
  // the top, on the chain the loop carries. Where every write to the register inside the loop is a single-precision
  // result and the value it enters with is one too (a single-precision write on the straight path into the loop),
  // the cell always holds the exact widening of a single, so the loop carries that single in a host float and the
  // cell is written once on the way out. Only for loops entered at their head and left only by falling through their
  // last instruction, with nothing inside that receives the record except the loop form of the mode test, whose cold
  // path passes the carried singles through as it does the cells. Returns, by loop head, the registers carried so.
  std::map<uint32_t, std::set<unsigned>> CarrySinglesInInnerLoops(std::vector<std::string>& statements) const {
    std::map<uint32_t, std::set<unsigned>> carried;
    auto index = [&](uint32_t pc) { return size_t(pc - fn_.address) / 4; };
    static const std::regex kGoto(R"(goto loc_([0-9A-F]{8});)");
    static const std::regex kModeTest(R"(ppc_scalar_mode_test_in_loop<[^>]*>\(ctx\))");
    static const std::regex kRecord(R"(\bctx\b(?!\.))");
    static const std::regex kCell(R"(ctx\.f\[(\d+)\])");
    // The rules whose result is a single widened to double.
    static const std::regex kSingleWrite(
        R"(ctx\.f\[(\d+)\] = ppc_(lfs|fadds|fsubs|fmuls|fdivs|fmadds|fmsubs|fnmadds|fnmsubs|frsp|fsqrts|fres)\()");
    static const std::regex kWrite(R"(ctx\.f\[(\d+)\] = )");
    auto writes = [](const std::string& st, const std::regex& re) {
      std::set<unsigned> found;
      for (std::sregex_iterator m(st.begin(), st.end(), re), end; m != end; ++m) found.insert(unsigned(std::stoul((*m)[1])));
      return found;
    };
    for (const auto& [head, back] : loops_) {
      auto inside = [&](uint32_t pc) { return pc >= head && pc <= back; };
      const bool innermost = std::none_of(loops_.begin(), loops_.end(), [&](auto& other) {
        return other != std::pair{head, back} && inside(other.first) && inside(other.second);
      });
      const bool has_table = std::any_of(loads_.begin(), loads_.end(), [&](auto& l) { return inside(l.first); }) ||
                             std::any_of(tables_.begin(), tables_.end(), [&](auto& t) { return inside(t.first); });
      if (!innermost || has_table || carried.count(head) || !EnteredOnlyAtHead(head, back)) continue;
      bool closed = true;  // left only by falling through, nothing but the loop's mode test receives the record
      std::set<unsigned> read_first, written, double_written;
      for (size_t i = index(head); i <= index(back); ++i) {
        const std::string& st = statements[i];
        for (std::sregex_iterator m(st.begin(), st.end(), kGoto), end; m != end; ++m) {
          closed = closed && inside(uint32_t(std::stoul((*m)[1], nullptr, 16)));
        }
        closed = closed && st.find("return") == std::string::npos &&
                 !std::regex_search(std::regex_replace(st, kModeTest, ""), kRecord);
        // A statement reads its operands before it writes its result.
        const std::set<unsigned> all = writes(st, kWrite), single = writes(st, kSingleWrite);
        for (std::sregex_iterator m(st.begin(), st.end(), kCell), end; m != end; ++m) {
          const unsigned f = unsigned(std::stoul((*m)[1]));
          const bool is_write = st.compare(size_t((*m)[0].second - st.begin()), 3, " = ") == 0;
          if (!is_write && !written.count(f)) read_first.insert(f);
        }
        for (unsigned f : all) (single.count(f) ? written : double_written).insert(f);
        written.insert(all.begin(), all.end());
      }
      if (!closed) continue;
      std::set<unsigned> chosen;
      for (unsigned f : read_first) {
        if (!written.count(f) || double_written.count(f)) continue;
        // The value it enters with: the last write on the straight path into the head.
        bool single_on_entry = false;
        for (size_t i = index(head); i-- > 0;) {
          const std::string& st = statements[i];
          // A call or anything else that may change the cell (the mode test passes cells through unchanged).
          if (std::regex_search(std::regex_replace(st, kModeTest, ""), kRecord)) break;
          if (writes(st, kWrite).count(f)) {
            single_on_entry = writes(st, kSingleWrite).count(f) > 0;
            break;
          }
          if (labels_.count(fn_.address + 4 * uint32_t(i))) break;  // reached from elsewhere too
        }
        if (single_on_entry) chosen.insert(f);
      }
      if (chosen.empty()) continue;
      std::string singles_passed, write_back;
      for (unsigned f : chosen) {
        singles_passed += fmt::format(", single_f{}", f);
        write_back += fmt::format(" ctx.f[{0}] = double(single_f{0});", f);
      }
      for (size_t i = index(head); i <= index(back); ++i) {
        std::string& st = statements[i];
        for (unsigned f : chosen) {
          st = std::regex_replace(st, std::regex(fmt::format(R"(ctx\.f\[{}\] = ([^;]*);)", f)),
                                  fmt::format("single_f{} = float($1);", f));
          st = std::regex_replace(st, std::regex(fmt::format(R"(ctx\.f\[{}\])", f)), fmt::format("double(single_f{})", f));
        }
        st = std::regex_replace(st, std::regex(R"((ppc_scalar_mode_test_in_loop<[^>]*>\(ctx)\))"), "$1" + singles_passed + ")");
      }
      statements[index(back)] += write_back;  // falling out of the loop
      carried[head] = chosen;
    }
    return carried;
  }

  // A counted inner loop of the carried kind (bdnz its only way back and out, nothing else touching CTR, no branch
  // or return inside, nothing receiving the record) whose carried pointers each move once per pass by the same
  // displacement: each needs a 32-bit add of its own, because its address wraps at 4 GiB. Where no pointer
  // crosses the wrap in the passes CTR counts, which is known on entry, the host addresses are base + the low word
  // plus a multiple of the displacement, so one host cursor steps them all (the others are at fixed distances from
  // it) and its end ends the loop. The loop as it was runs otherwise. Rewrites the back edge so that the stepped
  // copy rejoins it, and returns, by loop head, the copy to place before the head. Such a loop is a handful of host
  // instructions; straddling two 64-byte fetch lines costs it more than the cursor saves, so the function that has
  // one aligns its loops (see DirectForm).
  std::map<uint32_t, std::string> StepWithOneCursor(std::vector<std::string>& statements,
                                                    const std::map<uint32_t, std::set<unsigned>>& carried) const {
    std::map<uint32_t, std::string> stepped;
    auto index = [&](uint32_t pc) { return size_t(pc - fn_.address) / 4; };
    static const std::regex kRecord(R"(\bctx\b(?!\.))");
    static const std::regex kUpdate(R"(^ea = uint32_t\(\(high_r(\d+) \| low_r\1\) \+ (-?\d+)\); (.*) low_r\1 = ea;$)");
    static const std::regex kEa(R"(\bea\b)");
    static const std::regex kCarried(R"(\b(?:high|low)_r(\d+)\b)");
    for (const auto& [head, back] : loops_) {
      const auto carry = carried.find(head);
      // With a single pointer the cursor would only take the place of the count: nothing to gain.
      if (carry == carried.end() || carry->second.size() < 2) continue;
      const std::string back_edge = fmt::format("if (ppc_bdnz(ctx.ctr)) {{ goto {}; }}", Label(head));
      std::string& last = statements[index(back)];
      if (last.compare(0, back_edge.size(), back_edge) != 0 || last.find("ctx.ctr", back_edge.size()) != std::string::npos) {
        continue;
      }
      bool eligible = true;
      std::map<unsigned, size_t> update_at;  // carried register -> the statement that moves it
      std::optional<int> stride;
      for (size_t i = index(head); eligible && i < index(back); ++i) {
        const std::string& st = statements[i];
        eligible = st.find("goto") == std::string::npos && st.find("return") == std::string::npos &&
                   st.find("ctx.ctr") == std::string::npos && !std::regex_search(st, kRecord);
        std::set<unsigned> named;  // carried registers the statement names
        for (std::sregex_iterator m(st.begin(), st.end(), kCarried), end; m != end; ++m) named.insert(unsigned(std::stoul((*m)[1])));
        for (unsigned r : named) {
          if (!eligible) break;
          std::smatch m;
          // The update is the statement's only use of the register and of ea: the access it makes is at the new low word.
          eligible = !update_at.count(r) && std::regex_match(st, m, kUpdate) && unsigned(std::stoul(m[1])) == r &&
                     !std::regex_search(std::regex_replace(m[3].str(), std::regex(R"(\(base, ea\b)"), ""), kEa) &&
                     !std::regex_search(m[3].str(), kCarried);
          if (!eligible) break;
          const int d = std::stoi(m[2]);
          eligible = d != 0 && (!stride || *stride == d);
          stride = d;
          update_at[r] = i;
        }
      }
      if (!eligible || update_at.size() != carry->second.size()) continue;
      const unsigned first = *carry->second.begin();
      std::string guard = "steps != 0", deltas, moved;
      for (unsigned r : carry->second) {
        guard += fmt::format(" && uint64_t(int64_t(low_r{}) + int64_t({}) * int64_t(steps)) <= 0xFFFFFFFFull", r, *stride);
        if (r != first) deltas += fmt::format(" const int64_t delta_r{0} = int64_t(low_r{0}) - int64_t(low_r{1});", r, first);
        moved += fmt::format(" low_r{0} = uint64_t(int64_t(low_r{0}) + int64_t({1}) * int64_t(steps));", r, *stride);
      }
      std::string copy = fmt::format(
          "  if (const uint64_t steps = uint32_t(ctx.ctr); {}) {{  // no pointer wraps: one cursor\n"
          "    uint8_t* cursor = base + low_r{};{}\n    uint8_t* const end = cursor + int64_t({}) * int64_t(steps);\n"
          "    do {{\n",
          guard, first, deltas, *stride);
      for (size_t i = index(head); i < index(back); ++i) {
        std::string st = statements[i];
        for (const auto& [r, at] : update_at) {
          if (at != i) continue;
          std::smatch m;
          std::regex_match(statements[i], m, kUpdate);
          const std::string where =
              r == first ? fmt::format("cursor + {}", *stride) : fmt::format("cursor + delta_r{} + {}", r, *stride);
          st = std::regex_replace(m[3].str(), std::regex(R"(\(base, ea\b)"), "(" + where + ", 0");
        }
        copy += "      " + st + "\n";
      }
      copy += fmt::format("      cursor += {};\n    }} while (cursor != end);\n   {}\n    ctx.ctr -= steps;\n"
                          "    goto {}_stepped;\n  }}\n",
                          *stride, moved, Label(head));
      last.insert(back_edge.size(), fmt::format(" {}_stepped:;", Label(head)));
      stepped[head] = copy;
    }
    return stepped;
  }

  bool InLoop(uint32_t pc) const {
    return std::any_of(loops_.begin(), loops_.end(), [&](auto& l) { return pc >= l.first && pc <= l.second; });
  }

  // The compare that last set a condition field, while its operands and the field are unchanged: a branch on the
  // field's lt, gt or eq then tests the operands themselves, so that the host branch follows the host compare's
  // flags and does not wait for the field's byte to be formed (the field is still written, for whoever reads it).
  struct Compare {
    std::string type, lhs, rhs;
    std::set<unsigned> registers;  // general registers the operands read
  };
  // Called with every statement in order: forgets a compare whose operand or field the statement may change (any
  // mention counts; so does anything that receives the record, such as a call), then notes the compare it makes.
  void TrackCompares(const std::string& statement) {
    const bool takes_record = statement.find("(ctx,") != std::string::npos ||
                              statement.find("(ctx)") != std::string::npos ||
                              statement.find("ppc_cr_bit") != std::string::npos;
    for (auto it = compares_.begin(); it != compares_.end();) {
      bool touched = takes_record || statement.find(fmt::format("ctx.cr{}", it->first)) != std::string::npos;
      for (unsigned r : it->second.registers) touched = touched || statement.find(R(r) + ".") != std::string::npos;
      it = touched ? compares_.erase(it) : std::next(it);
    }
    static const std::regex kCompare(R"(ppc_compare<(\w+)>\(ctx\.cr(\d), ([^,]+), ([^,]+), ctx\.xer\);)");
    static const std::regex kRecord(R"(ppc_record\(ctx\.cr0, ([^,]+), ctx\.xer\);)");
    static const std::regex kRegister(R"(ctx\.r(\d+)\.)");
    std::smatch m;
    std::optional<std::pair<unsigned, Compare>> made;
    if (std::regex_search(statement, m, kCompare)) {
      made = {unsigned(std::stoul(m[2])), {m[1], m[3], m[4], {}}};
    } else if (std::regex_search(statement, m, kRecord)) {
      made = {0u, {"int32_t", m[1], "0", {}}};
    }
    if (!made) return;
    const std::string operands = made->second.lhs + " " + made->second.rhs;
    for (auto r = std::sregex_iterator(operands.begin(), operands.end(), kRegister); r != std::sregex_iterator(); ++r) {
      made->second.registers.insert(unsigned(std::stoul((*r)[1])));
    }
    compares_[made->first] = made->second;
  }

  // The condition of a bc: the CTR decrement (always done when asked) and the CR byte test.
  std::string Condition(unsigned bo, unsigned bi) const {
    std::vector<std::string> parts;
    if (!(bo & 4)) parts.push_back((bo & 2) ? "ppc_bdz(ctx.ctr)" : "ppc_bdnz(ctx.ctr)");
    if (!(bo & 16)) {
      static const char* const kBits[] = {"lt", "gt", "eq", "so"};
      static const char* const kRelations[] = {"<", ">", "=="};
      const auto known = compares_.find(bi / 4);
      if (known != compares_.end() && bi % 4 != 3) {
        const Compare& c = known->second;
        parts.push_back(fmt::format("{}({}({}) {} {}({}))", (bo & 8) ? "" : "!", c.type, c.lhs, kRelations[bi % 4],
                                    c.type, c.rhs));
      } else {
        parts.push_back(fmt::format("{}ctx.cr{}.{}", (bo & 8) ? "" : "!", bi / 4, kBits[bi % 4]));
      }
    }
    if (parts.empty()) return "true";
    return parts.size() == 1 ? parts[0] : parts[0] + " && " + parts[1];
  }

  std::string Transfer(uint32_t target, bool link, uint32_t pc) {
    if (link) {
      if (!entries_.count(target)) Fail(fmt::format("bl to {:08X}, which is no function entry", target));
      mode_.AfterGuestCall();
      return fmt::format("ctx.lr = 0x{:08X}; {}(ctx, base);", pc + 4, HostName(target));
    }
    if (Inside(target)) return "goto " + Label(target) + ";";
    if (!entries_.count(target)) Fail(fmt::format("branch to {:08X}, outside the function and no entry", target));
    return fmt::format("return {}(ctx, base);", HostName(target));
  }

  // "if (c) { body }", or just the body when the branch is unconditional.
  static std::string Guarded(const std::string& cond, const std::string& body) {
    return cond == "true" ? body : fmt::format("if ({}) {{ {} }}", cond, body);
  }

  std::string Emit(uint32_t w, uint32_t pc) {
    if (std::string fv = EmitFloatVector(w); !fv.empty()) return fv;
    const unsigned op = w >> 26, d = (w >> 21) & 31, a = (w >> 16) & 31, b = (w >> 11) & 31;
    const bool rc = w & 1;
    const int simm = int16_t(w & 0xFFFF);
    const unsigned uimm = w & 0xFFFF;
    const std::string rA0 = a ? R(a) + ".u64" : std::string("0");
    auto rec = [&](unsigned n) { return rc ? fmt::format(" ppc_record(ctx.cr0, {}.u64, ctx.xer);", R(n)) : std::string(); };
    auto dform = [&](const std::string& access, bool update) {
      std::string s = fmt::format("ea = uint32_t({} + {}); {}", rA0, simm, access);
      return update ? s + fmt::format(" ppc_set_low_word({}, ea);", R(a)) : s;
    };
    auto xform = [&](const std::string& access, bool update) {
      std::string s = fmt::format("ea = uint32_t({} + {}.u64); {}", rA0, R(b), access);
      return update ? s + fmt::format(" ppc_set_low_word({}, ea);", R(a)) : s;
    };
    const std::string D = R(d), A = R(a), B = R(b);
    switch (op) {
      case 3:
        return fmt::format("if (ppc_tw_condition({}, {}.u64, uint64_t({}))) ppc_trap(ctx, base, {});", d, A, simm,
                           d == 31 ? simm & 0xFFFF : 0);
      case 7: return fmt::format("{}.u64 = ppc_mulld({}.u64, uint64_t({}));", D, A, simm);
      case 8: return fmt::format("{}.u64 = ppc_subfc(ctx.xer, {}.u64, uint64_t({}));", D, A, simm);
      case 10: return fmt::format("ppc_compare<uint32_t>(ctx.cr{}, {}.u32, {}u, ctx.xer);", d >> 2, A, uimm);
      case 11: return fmt::format("ppc_compare<int32_t>(ctx.cr{}, {}.s32, {}, ctx.xer);", d >> 2, A, simm);
      case 12: return fmt::format("{}.u64 = ppc_addc(ctx.xer, {}.u64, uint64_t({}));", D, A, simm);
      case 13:
        return fmt::format("{}.u64 = ppc_addc(ctx.xer, {}.u64, uint64_t({})); ppc_record(ctx.cr0, {}.u64, ctx.xer);",
                           D, A, simm, D);
      case 14: return fmt::format("{}.u64 = {} + uint64_t({});", D, rA0, simm);
      case 15: return fmt::format("{}.u64 = {} + uint64_t({});", D, rA0, int64_t(simm) * 65536);
      case 16: {
        const uint32_t target = pc + int16_t(w & 0xFFFC);
        if (w & 2) Fail("absolute branch");
        const std::string cond = Condition(d, a);
        if (w & 1) {
          mode_.AfterGuestCall();
          return fmt::format("ctx.lr = 0x{:08X}; ", pc + 4) + Guarded(cond, HostName(target) + "(ctx, base);");
        }
        return Guarded(cond, Transfer(target, false, pc));
      }
      case 17: return "guest_system_call(ctx, base);";
      case 18: {
        if (w & 2) Fail("absolute branch");
        return Transfer(pc + (int32_t((w & 0x03FFFFFC) << 6) >> 6), w & 1, pc);
      }
      case 19:
        switch ((w >> 1) & 0x3FF) {
          case 16:
            if (w & 1) Fail("blrl");
            return Guarded(Condition(d, a), "return;");
          case 528: {
            const std::string cond = Condition(d | 4, a);  // bcctr never decrements CTR
            if (w & 1) {
              mode_.AfterGuestCall();
              return Guarded(cond, fmt::format("ctx.lr = 0x{:08X}; ppc_call_indirect(ctx, base, uint32_t(ctx.ctr));", pc + 4));
            }
            if (auto jt = tables_.find(pc); jt != tables_.end()) {
              std::string s = "switch (jump_index) {";
              for (size_t k = 0; k < jt->second.targets.size(); ++k) {
                s += fmt::format(" case {}: goto {};", k, Label(jt->second.targets[k]));
              }
              return s + " default: PPC_UNREACHABLE(); }";
            }
            return Guarded(cond, "return ppc_call_indirect(ctx, base, uint32_t(ctx.ctr));");
          }
          case 150: return ";  // isync";
          case 0: return fmt::format("ppc_mcrf(ctx, {}, {});", d >> 2, a >> 2);
          case 33: return fmt::format("ppc_cr_bit(ctx, {}) = ppc_crnor(ppc_cr_bit(ctx, {}), ppc_cr_bit(ctx, {}));", d, a, b);
          case 129: return fmt::format("ppc_cr_bit(ctx, {}) = ppc_crandc(ppc_cr_bit(ctx, {}), ppc_cr_bit(ctx, {}));", d, a, b);
          case 193: return fmt::format("ppc_cr_bit(ctx, {}) = ppc_crxor(ppc_cr_bit(ctx, {}), ppc_cr_bit(ctx, {}));", d, a, b);
          case 257: return fmt::format("ppc_cr_bit(ctx, {}) = ppc_crand(ppc_cr_bit(ctx, {}), ppc_cr_bit(ctx, {}));", d, a, b);
          case 449: return fmt::format("ppc_cr_bit(ctx, {}) = ppc_cror(ppc_cr_bit(ctx, {}), ppc_cr_bit(ctx, {}));", d, a, b);
        }
        break;
      case 20:
        return fmt::format("{}.u64 = ppc_rlwimi({}.u64, {}.u64, {}, {}, {});", A, A, D, b, (w >> 6) & 31, (w >> 1) & 31) + rec(a);
      case 21:
        return fmt::format("{}.u64 = ppc_rlwinm({}.u64, {}, {}, {});", A, D, b, (w >> 6) & 31, (w >> 1) & 31) + rec(a);
      case 23:
        return fmt::format("{}.u64 = ppc_rlwnm({}.u64, {}.u64, {}, {});", A, D, B, (w >> 6) & 31, (w >> 1) & 31) + rec(a);
      case 24: return fmt::format("{}.u64 = {}.u64 | {}u;", A, D, uimm);
      case 25: return fmt::format("{}.u64 = {}.u64 | {}u;", A, D, uint64_t(uimm) << 16);
      case 26: return fmt::format("{}.u64 = {}.u64 ^ {}u;", A, D, uimm);
      case 27: return fmt::format("{}.u64 = {}.u64 ^ {}u;", A, D, uint64_t(uimm) << 16);
      case 28: return fmt::format("{}.u64 = {}.u64 & {}u; ppc_record(ctx.cr0, {}.u64, ctx.xer);", A, D, uimm, A);
      case 29:
        return fmt::format("{}.u64 = {}.u64 & {}u; ppc_record(ctx.cr0, {}.u64, ctx.xer);", A, D, uint64_t(uimm) << 16, A);
      case 32: return dform(fmt::format("{}.u64 = ppc_load_u32(base, ea);", D), false);
      case 33: return dform(fmt::format("{}.u64 = ppc_load_u32(base, ea);", D), true);
      case 34: return dform(fmt::format("{}.u64 = ppc_load_u8(base, ea);", D), false);
      case 35: return dform(fmt::format("{}.u64 = ppc_load_u8(base, ea);", D), true);
      case 36: return dform(fmt::format("ppc_store_u32(base, ea, {}.u32);", D), false);
      case 37: return dform(fmt::format("ppc_store_u32(base, ea, {}.u32);", D), true);
      case 38: return dform(fmt::format("ppc_store_u8(base, ea, {}.u8);", D), false);
      case 39: return dform(fmt::format("ppc_store_u8(base, ea, {}.u8);", D), true);
      case 40: return dform(fmt::format("{}.u64 = ppc_load_u16(base, ea);", D), false);
      case 41: return dform(fmt::format("{}.u64 = ppc_load_u16(base, ea);", D), true);
      case 42: return dform(fmt::format("{}.s64 = int16_t(ppc_load_u16(base, ea));", D), false);
      case 43: return dform(fmt::format("{}.s64 = int16_t(ppc_load_u16(base, ea));", D), true);
      case 44: return dform(fmt::format("ppc_store_u16(base, ea, {}.u16);", D), false);
      case 45: return dform(fmt::format("ppc_store_u16(base, ea, {}.u16);", D), true);
      case 31: {
        const unsigned xo = (w >> 1) & 0x3FF;
        auto bin = [&](const char* rule) { return fmt::format("{}.u64 = {}({}.u64, {}.u64);", D, rule, A, B) + rec(d); };
        auto carry = [&](const char* rule) {
          return fmt::format("{}.u64 = {}(ctx.xer, {}.u64, {}.u64);", D, rule, A, B) + rec(d);
        };
        auto carry1 = [&](const char* rule) { return fmt::format("{}.u64 = {}(ctx.xer, {}.u64);", D, rule, A) + rec(d); };
        auto logic = [&](const std::string& expr) { return fmt::format("{}.u64 = {};", A, expr) + rec(a); };
        switch (xo) {
          case 0: return fmt::format("ppc_compare<int32_t>(ctx.cr{}, {}.s32, {}.s32, ctx.xer);", d >> 2, A, B);
          case 32: return fmt::format("ppc_compare<uint32_t>(ctx.cr{}, {}.u32, {}.u32, ctx.xer);", d >> 2, A, B);
          case 4: return fmt::format("if (ppc_tw_condition({}, {}.u64, {}.u64)) ppc_trap(ctx, base, 0);", d, A, B);
          case 266: return fmt::format("{}.u64 = {}.u64 + {}.u64;", D, A, B) + rec(d);
          case 40: return fmt::format("{}.u64 = {}.u64 - {}.u64;", D, B, A) + rec(d);
          case 104: return fmt::format("{}.u64 = 0 - {}.u64;", D, A) + rec(d);
          case 10: return carry("ppc_addc");
          case 138: return carry("ppc_adde");
          case 8: return carry("ppc_subfc");
          case 136: return carry("ppc_subfe");
          case 202: return carry1("ppc_addze");
          case 234: return carry1("ppc_addme");
          case 200: return carry1("ppc_subfze");
          case 232: return carry1("ppc_subfme");
          case 235: return bin("ppc_mullw");
          case 75: return bin("ppc_mulhw");
          case 11: return bin("ppc_mulhwu");
          case 491: return bin("ppc_divw");
          case 459: return bin("ppc_divwu");
          case 28: return logic(fmt::format("{}.u64 & {}.u64", D, B));
          case 60: return logic(fmt::format("{}.u64 & ~{}.u64", D, B));
          case 444: return logic(fmt::format("{}.u64 | {}.u64", D, B));
          case 412: return logic(fmt::format("{}.u64 | ~{}.u64", D, B));
          case 316: return logic(fmt::format("{}.u64 ^ {}.u64", D, B));
          case 476: return logic(fmt::format("~({}.u64 & {}.u64)", D, B));
          case 124: return logic(fmt::format("~({}.u64 | {}.u64)", D, B));
          case 284: return logic(fmt::format("~({}.u64 ^ {}.u64)", D, B));
          case 954: return logic(fmt::format("uint64_t(int64_t({}.s8))", D));
          case 922: return logic(fmt::format("uint64_t(int64_t({}.s16))", D));
          case 26: return logic(fmt::format("ppc_cntlzw({}.u64)", D));
          case 24: return logic(fmt::format("ppc_slw({}.u64, {}.u64)", D, B));
          case 536: return logic(fmt::format("ppc_srw({}.u64, {}.u64)", D, B));
          case 792: return logic(fmt::format("ppc_sraw(ctx.xer, {}.u64, {}.u64)", D, B));
          case 824: return logic(fmt::format("ppc_srawi(ctx.xer, {}.u64, {})", D, b));
          case 19: return fmt::format("{}.u64 = ppc_mfcr(ctx);", D);
          case 144: return fmt::format("ppc_mtcrf(ctx, {}, {}.u32);", (w >> 12) & 0xFF, D);
          case 339:
          case 467: {
            const unsigned spr = a | b << 5;
            const char* cell = spr == 8 ? "ctx.lr" : spr == 9 ? "ctx.ctr" : nullptr;
            if (!cell) break;
            return xo == 339 ? fmt::format("{}.u64 = {};", D, cell) : fmt::format("{} = {}.u64;", cell, D);
          }
          case 87: return xform(fmt::format("{}.u64 = ppc_load_u8(base, ea);", D), false);
          case 119: return xform(fmt::format("{}.u64 = ppc_load_u8(base, ea);", D), true);
          case 279: return xform(fmt::format("{}.u64 = ppc_load_u16(base, ea);", D), false);
          case 343: return xform(fmt::format("{}.s64 = int16_t(ppc_load_u16(base, ea));", D), false);
          case 23: return xform(fmt::format("{}.u64 = ppc_load_u32(base, ea);", D), false);
          case 55: return xform(fmt::format("{}.u64 = ppc_load_u32(base, ea);", D), true);
          case 215: return xform(fmt::format("ppc_store_u8(base, ea, {}.u8);", D), false);
          case 407: return xform(fmt::format("ppc_store_u16(base, ea, {}.u16);", D), false);
          case 151: return xform(fmt::format("ppc_store_u32(base, ea, {}.u32);", D), false);
          case 183: return xform(fmt::format("ppc_store_u32(base, ea, {}.u32);", D), true);
          case 534: return xform(fmt::format("{}.u64 = ppc_load_u32_reversed(base, ea);", D), false);
          case 662: return xform(fmt::format("ppc_store_u32_reversed(base, ea, {}.u32);", D), false);
          case 1014: return xform("ppc_dcbz(base, ea);", false);
          case 20: return xform(fmt::format("{}.u64 = ppc_lwarx(ctx, base, ea);", D), false);
          case 150: return xform(fmt::format("ppc_stwcx(ctx, base, ea, {}.u32);", D), false);
          case 54: case 86: case 246: case 278: case 982: case 598: case 854: return ";";
        }
        break;
      }
    }
    Fail(fmt::format("no translation for {:08X} at {:08X} in {}", w, pc, fn_.name));
  }

  // The flush-mode step before a scalar or vector FP rule, as statement text.
  std::string Step(ziv::ppc::FlushStep step) const {
    switch (step) {
      case ziv::ppc::FlushStep::kNone: return "";
      case ziv::ppc::FlushStep::kScalarTest:
        if (InLoop(pc_) && !constant_address_fp_load_ && !vector_unit_) {
          return fmt::format("ppc_scalar_mode_test_in_loop<0x{:08X}u, 0x{:08X}u>(ctx); ", float_cells_, general_cells_);
        }
        return "ppc_scalar_mode_test(ctx); ";
      case ziv::ppc::FlushStep::kScalarSet: return "ppc_scalar_mode_set(ctx); ";
      case ziv::ppc::FlushStep::kVectorTest: return "ppc_vector_mode_test(ctx); ";
      case ziv::ppc::FlushStep::kVectorSet: return "ppc_vector_mode_set(ctx); ";
    }
    return "";
  }

  // Scalar floating point (opcodes 48-55, 59, 63 and the indexed forms of 31) and the vector unit (opcode 4 and the
  // vector memory forms of 31), in the rules' own forms; empty when the word is neither.
  std::string EmitFloatVector(uint32_t w) {
    const unsigned op = w >> 26, d = (w >> 21) & 31, a = (w >> 16) & 31, b = (w >> 11) & 31, c = (w >> 6) & 31;
    const std::string ea_d = fmt::format("ea = uint32_t({} + {});", a ? R(a) + ".u64" : std::string("0"), int16_t(w & 0xFFFF));
    const std::string ea_x = fmt::format("ea = uint32_t({} + {}.u64);", a ? R(a) + ".u64" : std::string("0"), R(b));
    auto F = [](unsigned n) { return fmt::format("ctx.f[{}]", n); };
    auto V = [](unsigned n) { return fmt::format("ctx.v[{}]", n); };
    auto scalar = [&] { return Step(mode_.BeforeScalar()); };
    auto vector = [&] { return Step(mode_.BeforeVector()); };
    auto update = [&](bool yes) { return yes ? fmt::format(" ppc_set_low_word({}, ea);", R(a)) : std::string(); };
    switch (op) {
      case 48: case 49: return scalar() + ea_d + fmt::format(" {} = ppc_lfs(base, ea);", F(d)) + update(op & 1);
      case 50: case 51: return scalar() + ea_d + fmt::format(" {} = ppc_lfd(base, ea);", F(d)) + update(op & 1);
      case 52: case 53: return scalar() + ea_d + fmt::format(" ppc_stfs(base, ea, {});", F(d)) + update(op & 1);
      case 54: case 55: return scalar() + ea_d + fmt::format(" ppc_stfd(base, ea, {});", F(d)) + update(op & 1);
      case 59: case 63: {
        if (w & 1) Fail("floating-point record form");
        const bool single = op == 59;
        const unsigned axo = (w >> 1) & 31;
        auto fa = [&](const char* s, const char* dbl) {
          return scalar() + fmt::format("{} = {};", F(d), fmt::format(fmt::runtime(single ? s : dbl), F(a), F(b), F(c)));
        };
        if (single || (axo >= 18 && axo != 24)) {
          switch (axo) {
            case 18: return fa("ppc_fdivs({0}, {1})", "{0} / {1}");
            case 20: return fa("ppc_fsubs({0}, {1})", "{0} - {1}");
            case 21: return fa("ppc_fadds({0}, {1})", "{0} + {1}");
            case 22: return fa("ppc_fsqrts({1})", "ppc_fsqrt({1})");
            case 23: if (!single) return fa("", "ppc_fsel({0}, {2}, {1})"); break;
            case 24: if (single) return fa("ppc_fres({1})", ""); break;
            case 25: return fa("ppc_fmuls({0}, {2})", "{0} * {2}");
            case 26: if (!single) return fa("", "ppc_frsqrte({1})"); break;
            case 28: return fa("ppc_fmsubs({0}, {2}, {1})", "ppc_fmsub({0}, {2}, {1})");
            case 29: return fa("ppc_fmadds({0}, {2}, {1})", "ppc_fmadd({0}, {2}, {1})");
            case 30: return fa("ppc_fnmsubs({0}, {2}, {1})", "ppc_fnmsub({0}, {2}, {1})");
            case 31: return fa("ppc_fnmadds({0}, {2}, {1})", "ppc_fnmadd({0}, {2}, {1})");
          }
          Fail(fmt::format("no floating-point rule for {:08X}", w));
        }
        const unsigned xo = (w >> 1) & 0x3FF;
        if (xo == 583) return fmt::format("{} = ppc_mffs(ctx);", F(d));
        const std::string step = scalar();
        switch (xo) {
          case 0: return step + fmt::format("ppc_fcmpu(ctx.cr{}, {}, {});", d >> 2, F(a), F(b));
          case 32: return step + fmt::format("ppc_fcmpo(ctx.cr{}, {}, {});", d >> 2, F(a), F(b));
          case 12: return step + fmt::format("{} = ppc_frsp({});", F(d), F(b));
          case 14: return step + fmt::format("{} = ppc_fctiw({});", F(d), F(b));
          case 15: return step + fmt::format("{} = ppc_fctiwz({});", F(d), F(b));
          case 40: return step + fmt::format("{} = ppc_fneg({});", F(d), F(b));
          case 72: return step + fmt::format("{} = {};", F(d), F(b));
          case 136: return step + fmt::format("{} = ppc_fnabs({});", F(d), F(b));
          case 264: return step + fmt::format("{} = ppc_fabs({});", F(d), F(b));
          case 814: return step + fmt::format("{} = ppc_fctid({});", F(d), F(b));
          case 815: return step + fmt::format("{} = ppc_fctidz({});", F(d), F(b));
          case 846: return step + fmt::format("{} = ppc_fcfid({});", F(d), F(b));
        }
        Fail(fmt::format("no floating-point rule for {:08X}", w));
      }
      case 31: {
        const unsigned xo = (w >> 1) & 0x3FF;
        switch (xo) {
          case 535: case 567: return scalar() + ea_x + fmt::format(" {} = ppc_lfs(base, ea);", F(d)) + update(xo & 32);
          case 599: case 631: return scalar() + ea_x + fmt::format(" {} = ppc_lfd(base, ea);", F(d)) + update(xo & 32);
          case 663: case 695: return scalar() + ea_x + fmt::format(" ppc_stfs(base, ea, {});", F(d)) + update(xo & 32);
          case 727: case 759: return scalar() + ea_x + fmt::format(" ppc_stfd(base, ea, {});", F(d)) + update(xo & 32);
          case 983: return scalar() + ea_x + fmt::format(" ppc_stfiwx(base, ea, {});", F(d));
          case 6: return ea_x + fmt::format(" ppc_lvsl({}, ea);", V(d));
          case 38: return ea_x + fmt::format(" ppc_lvsr({}, ea);", V(d));
          case 7: case 39: case 71: case 103: case 359: return ea_x + fmt::format(" ppc_lvx({}, base, ea);", V(d));
          case 231: case 487: return ea_x + fmt::format(" ppc_stvx(base, ea, {});", V(d));
          case 135: return ea_x + fmt::format(" ppc_stvebx(base, ea, {});", V(d));
          case 167: return ea_x + fmt::format(" ppc_stvehx(base, ea, {});", V(d));
          case 199: return ea_x + fmt::format(" ppc_stvewx(base, ea, {});", V(d));
        }
        const unsigned spr = a | b << 5;
        if ((xo == 339 || xo == 467) && spr == 256) return ";  // vrsave";
        return "";
      }
      case 4: break;
      default: return "";
    }
    // Opcode 4: the vector unit.
    if (w & 0x20) {
      switch (w & 0x3F) {
        case 42: return fmt::format("ppc_vsel({}, {}, {}, {});", V(d), V(a), V(b), V(c));
        case 43: return fmt::format("ppc_vperm({}, {}, {}, {});", V(d), V(a), V(b), V(c));
        case 44: return fmt::format("ppc_vsldoi<{}>({}, {}, {});", c & 15, V(d), V(a), V(b));
        case 46: return vector() + fmt::format("ppc_vmaddfp({}, {}, {}, {});", V(d), V(a), V(c), V(b));
        case 47: return vector() + fmt::format("ppc_vnmsubfp({}, {}, {}, {});", V(d), V(a), V(c), V(b));
      }
      Fail(fmt::format("no vector rule for {:08X}", w));
    }
    struct Vx {
      unsigned xo;
      const char* rule;
      bool floating;
    };
    static const Vx kBinary[] = {
        {10, "vaddfp", true},   {74, "vsubfp", true},   {1034, "vmaxfp", true}, {1098, "vminfp", true},
        {1028, "vand", false},  {1092, "vandc", false}, {1156, "vor", false},   {1220, "vxor", false},
        {1284, "vnor", false},  {0, "vaddubm", false},  {64, "vadduhm", false}, {128, "vadduwm", false},
        {1024, "vsububm", false}, {1088, "vsubuhm", false}, {1152, "vsubuwm", false}, {260, "vslb", false},
        {324, "vslh", false},   {388, "vslw", false},   {516, "vsrb", false},   {580, "vsrh", false},
        {644, "vsrw", false},   {772, "vsrab", false},  {836, "vsrah", false},  {900, "vsraw", false},
        {12, "vmrghb", false},  {76, "vmrghh", false},  {140, "vmrghw", false}, {268, "vmrglb", false},
        {332, "vmrglh", false}, {396, "vmrglw", false}, {14, "vpkuhum", false}, {78, "vpkuwum", false},
        {130, "vmaxuw", false}, {386, "vmaxsw", false}, {642, "vminuw", false}, {898, "vminsw", false},
    };
    const unsigned xo = w & 0x7FF;
    for (const Vx& r : kBinary) {
      if (r.xo == xo) return (r.floating ? vector() : std::string()) + fmt::format("ppc_{}({}, {}, {});", r.rule, V(d), V(a), V(b));
    }
    switch (xo) {
      case 266: return vector() + fmt::format("ppc_vrefp({}, {});", V(d), V(b));
      case 330: return vector() + fmt::format("ppc_vrsqrtefp({}, {});", V(d), V(b));
      case 778: return vector() + fmt::format("ppc_vcfux({}, {}, {});", V(d), V(b), a);
      case 842: return vector() + fmt::format("ppc_vcfsx({}, {}, {});", V(d), V(b), a);
      case 906: return vector() + fmt::format("ppc_vctuxs({}, {}, {});", V(d), V(b), a);
      case 970: return vector() + fmt::format("ppc_vctsxs({}, {}, {});", V(d), V(b), a);
      case 524: return fmt::format("ppc_vspltb({}, {}, {});", V(d), V(b), a);
      case 588: return fmt::format("ppc_vsplth({}, {}, {});", V(d), V(b), a);
      case 652: return fmt::format("ppc_vspltw<{}>({}, {});", a & 3, V(d), V(b));
      case 780: return fmt::format("ppc_vspltisb({}, {});", V(d), a);
      case 844: return fmt::format("ppc_vspltish({}, {});", V(d), a);
      case 908: return fmt::format("ppc_vspltisw({}, {});", V(d), a);
    }
    static const Vx kCompare[] = {
        {198, "vcmpeqfp", true},  {454, "vcmpgefp", true},  {710, "vcmpgtfp", true},  {6, "vcmpequb", false},
        {70, "vcmpequh", false},  {134, "vcmpequw", false}, {518, "vcmpgtub", false}, {582, "vcmpgtuh", false},
        {646, "vcmpgtuw", false}, {774, "vcmpgtsb", false}, {838, "vcmpgtsh", false}, {902, "vcmpgtsw", false},
    };
    for (const Vx& r : kCompare) {
      if (r.xo != (xo & 0x3FF)) continue;
      std::string s = (r.floating ? vector() : std::string()) + fmt::format("ppc_{}({}, {}, {});", r.rule, V(d), V(a), V(b));
      if (xo & 0x400) {
        s += r.floating ? fmt::format(" ziv::ppc::VCompareSummary(ctx.cr6, ziv::ppc::VLoadF({}));", V(d))
                        : fmt::format(" ziv::ppc::VIntegerCompareSummary(ctx.cr6, {});", V(d));
      }
      return s;
    }
    Fail(fmt::format("no vector rule for {:08X}", w));
  }

  ziv::ppc::FlushModeTracker mode_;
  uint32_t pc_ = 0;                                   // the instruction being emitted
  std::vector<std::pair<uint32_t, uint32_t>> loops_;  // [branch target, backward branch]
  uint32_t float_cells_ = 0, general_cells_ = 0;
  bool constant_address_fp_load_ = false;
  bool vector_unit_ = false;  // vector cells do not pass through the loop form's cold path
  const Image& img_;
  const Function& fn_;
  const std::set<uint32_t>& entries_;
  std::vector<uint32_t> words_;
  std::set<uint32_t> labels_;
  std::map<uint32_t, JumpTable> tables_;
  std::map<uint32_t, unsigned> loads_;  // lwzx of a jump table -> its scaled index register
  std::map<unsigned, Compare> compares_;  // condition field -> the compare that set it, while still valid
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <program.elf> <out.cpp> [namespace]\n", argv[0]);
    return 2;
  }
  const std::string ns = argc == 4 ? argv[3] : "";
  try {
    const Image img = ReadElf(argv[1]);
    std::set<uint32_t> entries;
    for (const auto& f : img.functions) entries.insert(f.address);
    std::string out =
        "// Generated by test_translator from guest_program.c's PowerPC build. Do not edit.\n"
        "#include \"aerolith_pch.h\"\n#include \"translated_program.h\"\n\n"
        "// A loop stepped with one host cursor forms host addresses as base + EA without the rules' offset.\n"
        "static_assert(ziv::memory::Memory::HostOffset(0x82000000u) == 0x82000000u);\n"
        "// Loops of a function with such a loop start on a 64-byte line; a compiler without the option places them its way.\n"
        "#if defined(__GNUC__) && !defined(__clang__)\n#define TRANSLATED_ALIGN_LOOPS __attribute__((optimize(\"align-loops=64\")))\n"
        "#else\n#define TRANSLATED_ALIGN_LOOPS\n#endif\n\n";
    if (!ns.empty()) {
      out += fmt::format("namespace {} {{\nextern const PPCFuncMapping kTranslatedFunctions[];\n"
                         "extern const TranslatedSegment kTranslatedSegments[];\nextern const uint32_t kTranslatedEntry;\n\n",
                         ns);
    }
    for (const auto& f : img.functions) out += fmt::format("PPC_FUNC({});  // {}\n", HostName(f.address), f.name);
    out += "\n// r1 and r3 as a direct form hands them back to its caller.\nstruct DirectResult {\n  uint64_t r1, r3;\n};\n";
    for (const auto& f : img.functions) {
      out += fmt::format("static DirectResult {}(PPCContext& __restrict ctx, uint8_t* __restrict base, uint64_t in_r1, "
                         "uint64_t in_r3);\n",
                         DirectName(f.address));
    }
    out += "\n";
    for (const auto& f : img.functions) out += FunctionTranslator(img, f, entries).Translate();
    out += "const PPCFuncMapping kTranslatedFunctions[] = {\n";
    for (const auto& f : img.functions) out += fmt::format("    {{0x{:08X}, {}}},\n", f.address, HostName(f.address));
    out += "    {0, nullptr}};\n\n";
    for (size_t i = 0; i < img.segments.size(); ++i) {
      out += fmt::format("static const uint8_t kSegment{}[] = {{", i);
      for (size_t k = 0; k < img.segments[i].bytes.size(); ++k) {
        out += fmt::format("{}{}", k % 24 ? " " : "\n    ", img.segments[i].bytes[k]) + ",";
      }
      out += "};\n";
    }
    out += "const TranslatedSegment kTranslatedSegments[] = {\n";
    for (size_t i = 0; i < img.segments.size(); ++i) {
      out += fmt::format("    {{0x{:08X}, sizeof(kSegment{}), kSegment{}}},\n", img.segments[i].address, i, i);
    }
    out += "    {0, 0, nullptr}};\n";
    out += fmt::format("const uint32_t kTranslatedEntry = 0x{:08X};\n", img.entry);
    if (!ns.empty()) out += fmt::format("}}  // namespace {}\n", ns);
    std::ofstream(argv[2]) << out;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test_translator: %s\n", e.what());
    return 1;
  }
  return 0;
}
