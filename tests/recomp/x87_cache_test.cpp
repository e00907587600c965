// The x87 stack held in variables: the context traffic it emits (counted on the IR before
// optimisation), its write-back and reload points, and x87 results the reference CPU cannot give
// (saturation, the extended format as an f64, the Windows FNINIT state), on both hosts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>

#include "core/eflags.h"
#include "recomp/lifter/mod.h"
#include "tests/recomp/differential.h"
#include "tests/recomp/lift_harness.h"

namespace kavrin::test {
namespace {

using enc::cat;
using enc::le32;

constexpr uint32_t kData = 0x00600000;

// CALL rel32 at `at` to `target`.
std::vector<uint8_t> call_at(uint32_t at, uint32_t target) {
  const uint32_t d = target - (at + 5);
  return {0xE8, uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16), uint8_t(d >> 24)};
}

std::vector<uint8_t> abs32(uint8_t opcode, uint8_t reg, uint32_t address) {
  return cat({{opcode, enc::modrm(0, reg, 5)}, le32(address)});
}

// --- IR traffic ----------------------------------------------------------------------------------

struct Traffic {
  int reg_loads = 0, reg_stores = 0, top_loads = 0, top_stores = 0;
  int fsw_loads = 0, fsw_stores = 0, fcw_loads = 0, fcw_stores = 0;
};

// `splits`: block starts after the first (a loop needs its head as a block). `code`, when given,
// receives the x86-64 machine code.
std::string lifted_ir(const std::vector<uint8_t>& bytes, std::vector<uint32_t> splits = {},
                      std::vector<uint8_t>* code = nullptr, const ProgramFlags* program = nullptr) {
  SnippetProgram p{{{kTextVa, bytes, {}}}, {}, {}, {}};
  auto pe = parse_pe32(snippet_builder(p).build());
  EXPECT_TRUE(pe.ok());
  if (!pe) return {};
  DiscoveredFunction d;
  d.entry = kTextVa;
  splits.insert(splits.begin(), kTextVa);
  splits.push_back(kTextVa + uint32_t(bytes.size()));
  for (size_t i = 0; i + 1 < splits.size(); ++i) d.blocks[splits[i]] = DiscoveredBlock{splits[i], splits[i + 1]};
  static auto target = cg::Target::create(cg::Arch::X86_64);
  EXPECT_TRUE(target.ok());
  cg::CompileContext cctx;
  cctx.keep_ir = true;
  JumpTableMap tables;
  EntrySet entries{kTextVa};
  auto lifted = lift_function(*target.value(), cctx, pe.value(), d, tables, entries, nullptr, program);
  EXPECT_TRUE(lifted.ok()) << (lifted.ok() ? "" : lifted.error().message());
  if (lifted) {
    EXPECT_EQ(lifted->unsupported_count, 0u);
    if (code) *code = lifted->code;
  }
  return cctx.ir;
}

Traffic count_traffic(const std::string& ir) {
  // Each function's context pointer is its first pointer parameter (the memory base follows it).
  static const std::regex define(R"(^define .*?ptr (%\d+)[,)])");
  static const std::regex gep(R"((%\d+) = getelementptr i8, ptr (%\d+), i64 (\d+))");
  // Context accesses carry TBAA; the variables' own slots do not.
  static const std::regex access(R"((load|store) (i16|i32|double)[^,]*, ptr (%\d+), align (\d+), !tbaa)");
  std::map<std::string, uint32_t> offsets;
  std::string context;
  Traffic t;
  std::istringstream in(ir);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, define)) {
      context = m[1];
      offsets.clear();
      continue;
    }
    if (std::regex_search(line, m, gep)) {
      if (m[2] == context) offsets[m[1]] = uint32_t(std::stoul(m[3]));
      continue;
    }
    if (!std::regex_search(line, m, access)) continue;
    const bool load = m[1] == "load";
    const std::string type = m[2];
    if (type == "double") {
      if (m[4] == "8") (load ? t.reg_loads : t.reg_stores) += 1;
      continue;
    }
    auto it = offsets.find(m[3]);
    if (it == offsets.end()) continue;
    if (type == "i32" && it->second == ctx_offset::kX87Top) (load ? t.top_loads : t.top_stores) += 1;
    if (type == "i16" && it->second == ctx_offset::kX87Fsw) (load ? t.fsw_loads : t.fsw_stores) += 1;
    if (type == "i16" && it->second == ctx_offset::kX87Fcw) (load ? t.fcw_loads : t.fcw_stores) += 1;
  }
  return t;
}

// x87 register loads in blocks that branch to themselves.
int loads_in_self_loops(const std::string& ir) {
  static const std::regex label(R"(^(\d+):.*; preds = (.*)$)");
  static const std::regex load(R"(load double.*!tbaa)");
  int n = 0;
  bool in_loop = false;
  std::istringstream in(ir);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, label)) {
      in_loop = std::regex_search(m[2].str(), std::regex("%" + m[1].str() + "(,|$)"));
      continue;
    }
    if (in_loop && std::regex_search(line, load)) n += 1;
  }
  return n;
}

TEST(X87CacheIr, StackReachesTheContextOnlyAtEntryWriteBacksAndReloads) {
  // A loop of two blocks: fld1; loop: fadd st, st; fld1; faddp; dec ecx; jnz loop.
  const std::vector<uint8_t> loop = {0xD9, 0xE8, 0xD8, 0xC0, 0xD9, 0xE8, 0xDE, 0xC1, 0x49, 0x75, 0xF7};
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> splits;
    Traffic want;
  } rows[] = {
      {"no x87 instruction: no x87 traffic", {0x90, 0xF4}, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"fld m64; fmul st, st(1); fstp m64: loaded at entry, the one written register stored, TOP not (it did not move)",
       cat({abs32(0xDD, 0, kData), {0xD8, 0xC9}, abs32(0xDD, 3, kData + 8), {0xF4}}), {}, {8, 1, 1, 0, 0, 0, 0, 0}},
      {"a loop that moves TOP inside its block: no traffic on the back edge, the two registers written stored at the exit",
       cat({loop, abs32(0xDD, 3, kData), {0xF4}}), {kTextVa + 2, kTextVa + 11}, {8, 2, 1, 1, 0, 0, 0, 0}},
      {"fcom; fcom; fnstsw ax; fldcw; fnstcw; fldcw: FSW and FCW loaded and stored at most once",
       cat({{0xD8, 0xD1, 0xD8, 0xD2, 0xDF, 0xE0}, abs32(0xD9, 5, kData), abs32(0xD9, 7, kData + 2),
            abs32(0xD9, 5, kData + 4), {0xF4}}),
       {}, {8, 0, 1, 0, 1, 1, 0, 1}},
      {"fld1; fninit: what changed written back, TOP 0, the stack read again",
       {0xD9, 0xE8, 0xDB, 0xE3, 0xF4}, {}, {16, 1, 2, 2, 0, 1, 0, 1}},
      {"fld1; fsin; fstp m64: written back before the service, read again after it",
       cat({{0xD9, 0xE8, 0xD9, 0xFE}, abs32(0xDD, 3, kData), {0xF4}}), {}, {16, 1, 2, 2, 0, 0, 0, 0}},
      {"fld1; fstp m64; call; call: the second call finds nothing to write back, nothing reads the stack after them",
       cat({{0xD9, 0xE8}, abs32(0xDD, 3, kData), call_at(kTextVa + 8, kTextVa + 0x800),
            call_at(kTextVa + 13, kTextVa + 0x800), {0xF4}}),
       {}, {8, 1, 1, 0, 0, 0, 0, 0}},
      {"call; loop: fld1; fstp m64; dec ecx; jnz loop: the stack read once, on the way into the loop",
       cat({call_at(kTextVa, kTextVa + 0x800), {0xD9, 0xE8}, abs32(0xDD, 3, kData), {0x49, 0x75, 0xF5, 0xF4}}),
       {kTextVa + 5, kTextVa + 16}, {8, 1, 1, 0, 0, 0, 0, 0}},
      {"fld1; loop: call; dec ecx; jnz loop: written back once on the way into the loop, never read in it",
       cat({{0xD9, 0xE8}, call_at(kTextVa + 2, kTextVa + 0x800), {0x49, 0x75, 0xF8, 0xF4}}),
       {kTextVa + 2, kTextVa + 7, kTextVa + 10}, {8, 1, 1, 1, 0, 0, 0, 0}},
  };
  for (const Row& r : rows) {
    const std::string ir = lifted_ir(r.bytes, r.splits);
    const Traffic t = count_traffic(ir);
    const Traffic& w = r.want;
    EXPECT_EQ(t.reg_loads, w.reg_loads) << r.what;
    EXPECT_EQ(t.reg_stores, w.reg_stores) << r.what;
    EXPECT_EQ(t.top_loads, w.top_loads) << r.what;
    EXPECT_EQ(t.top_stores, w.top_stores) << r.what;
    EXPECT_EQ(t.fsw_loads, w.fsw_loads) << r.what;
    EXPECT_EQ(t.fsw_stores, w.fsw_stores) << r.what;
    EXPECT_EQ(t.fcw_loads, w.fcw_loads) << r.what;
    EXPECT_EQ(t.fcw_stores, w.fcw_stores) << r.what;
    EXPECT_EQ(loads_in_self_loops(ir), 0) << r.what;
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << ir;
      return;
    }
  }
}

// A popped register is empty: it reaches the context only in a program that may save the
// register file, where the saved image shows the value it keeps.
TEST(X87CacheIr, PoppedRegistersAreStoredOnlyWhereTheProgramMaySaveThem) {
  const std::vector<uint8_t> fld = abs32(0xDD, 0, kData), fstp = abs32(0xDD, 3, kData + 8);
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    int saved, unseen;  // register stores
  } rows[] = {
      {"fld m64; fstp m64", cat({fld, fstp, {0xF4}}), 1, 0},
      {"fld m64; fld m64; fstp m64: the register left on the stack", cat({fld, fld, fstp, {0xF4}}), 2, 1},
      {"fld m64; fstp m64; fld1: the popped register pushed again", cat({fld, fstp, {0xD9, 0xE8, 0xF4}}), 1, 1},
      {"fld m64; fld m64; fcompp", cat({fld, fld, {0xDE, 0xD9, 0xF4}}), 2, 0},
      {"fld m64; fld m64; fstp st(1); fstp m64: written through ST(1), then popped",
       cat({fld, fld, {0xDD, 0xD9}, fstp, {0xF4}}), 2, 0},
  };
  ProgramFlags saved, unseen;
  unseen.x87_empty_unseen = true;
  for (const Row& r : rows) {
    EXPECT_EQ(count_traffic(lifted_ir(r.bytes, {}, nullptr, &saved)).reg_stores, r.saved) << r.what;
    EXPECT_EQ(count_traffic(lifted_ir(r.bytes, {}, nullptr, &unseen)).reg_stores, r.unseen) << r.what;
  }
}

TEST(X87ProgramScan, OnlyInstructionsThatSaveTheRegisterFileMakePoppedRegistersSeen) {
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    bool unseen;
  } rows[] = {
      {"x87 code without a save", {0xD9, 0xE8, 0xDD, 0xD8, 0xF4}, true},
      {"fnsave m", abs32(0xDD, 6, kData), false},
      {"fsave m (fwait; fnsave)", cat({{0x9B}, abs32(0xDD, 6, kData)}), false},
      {"fxsave m", cat({{0x0F}, abs32(0xAE, 0, kData)}), false},
      {"xsave m", cat({{0x0F}, abs32(0xAE, 4, kData)}), false},
      {"xsaveopt m", cat({{0x0F}, abs32(0xAE, 6, kData)}), false},
      {"frstor m, fnstenv m: nothing saves the registers", cat({abs32(0xDD, 4, kData), abs32(0xD9, 6, kData)}), true},
  };
  for (const Row& r : rows) {
    // The instruction sits in a second function, never called by the first.
    SnippetProgram p{{{kTextVa, {0xD9, 0xE8, 0xDD, 0xD8, 0xF4}, {}}, {kTextVa + 0x100, cat({r.bytes, {0xF4}}), {}}},
                     {}, {}, {}};
    auto pe = parse_pe32(snippet_builder(p).build());
    ASSERT_TRUE(pe.ok());
    const ProgramFlags program = program_flags(pe.value(), program_graphs(pe.value(), snippet_functions(p), {}), {}, {},
                                               {kTextVa, kTextVa + 0x100});
    EXPECT_EQ(program.x87_empty_unseen, r.unseen) << r.what;
  }
}

// Stores to the TOP field in x86-64 code: MOV r/m32, r32 or MOV r/m32, imm32 with a 32-bit
// displacement of the field's offset.
int top_stores_in(const std::vector<uint8_t>& code) {
  int n = 0;
  for (size_t i = 0; i + 6 <= code.size(); ++i) {
    const bool mov = code[i] == 0x89 || code[i] == 0xC7;
    const bool disp32 = (code[i + 1] >> 6) == 2;
    // A base of RSP or R12 takes a SIB byte with no index before the displacement.
    const bool sib = (code[i + 1] & 7) == 4;
    if (!mov || !disp32 || (sib && (i + 7 > code.size() || code[i + 2] != 0x24))) continue;
    uint32_t disp;
    std::memcpy(&disp, &code[i + (sib ? 3 : 2)], 4);
    n += disp == ctx_offset::kX87Top;
  }
  return n;
}

// A push in one block and its pop in the next leave TOP where the context has it: the optimised
// code stores no TOP. Where the stack moved, TOP is stored.
TEST(X87CacheCode, TopIsStoredOnlyWhereTheStackMoved) {
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> splits;
    int stores;
  } rows[] = {
      {"fld m64 | fstp m64", cat({abs32(0xDD, 0, kData), abs32(0xDD, 3, kData + 8), {0xF4}}), {kTextVa + 6}, 0},
      {"fld m64 | fld m64; fstp m64; fstp m64",
       cat({abs32(0xDD, 0, kData), abs32(0xDD, 0, kData), abs32(0xDD, 3, kData + 8), abs32(0xDD, 3, kData + 16), {0xF4}}),
       {kTextVa + 6}, 0},
      {"fld m64 | fld m64; fstp m64: one push left",
       cat({abs32(0xDD, 0, kData), abs32(0xDD, 0, kData), abs32(0xDD, 3, kData + 8), {0xF4}}), {kTextVa + 6}, 1},
      {"fld m64 | fstp m64; fincstp: one pop more", cat({abs32(0xDD, 0, kData), abs32(0xDD, 3, kData + 8), {0xD9, 0xF7, 0xF4}}),
       {kTextVa + 6}, 1},
  };
  for (const Row& r : rows) {
    std::vector<uint8_t> code;
    lifted_ir(r.bytes, r.splits, &code);
    EXPECT_EQ(top_stores_in(code), r.stores) << r.what;
  }
}

// --- Runs ----------------------------------------------------------------------------------------

class X87Run : public ::testing::TestWithParam<cg::Arch> {};

struct Outcome {
  harness::GuestResult result;
  std::vector<uint8_t> data;
};

harness::GuestCase x87_case(uint32_t entry, uint32_t top, std::initializer_list<double> stack,
                            std::vector<uint8_t> data = std::vector<uint8_t>(0x80)) {
  harness::GuestCase c = default_case(entry);
  c.context.x87_top = top;
  for (uint32_t r = 0; r < 8; ++r) c.context.x87_regs[r] = 100.0 + r;
  uint32_t i = 0;
  for (double v : stack) c.context.x87_regs[(top + i++) & 7] = v;
  c.memory.push_back({kData, std::move(data)});
  c.watches.push_back({kData, 0x80});
  return c;
}

// FLD m64 [kData]; FSTP m64 [kData+8]; FNSAVE [kData+0x10]. In a program, it makes popped
// registers seen by the whole program; run, it stops at the FNSAVE (no row takes it), where the
// runtime would save the registers from the context.
constexpr uint32_t kSaverVa = kTextVa + 0xF00;
SnippetProgram saving_registers(SnippetProgram p) {
  p.functions.push_back(
      {kSaverVa, cat({abs32(0xDD, 0, kData), abs32(0xDD, 3, kData + 8), abs32(0xDD, 6, kData + 0x10), {0xF4}}), {}});
  return p;
}

std::vector<Outcome> run_all(cg::Arch arch, const SnippetProgram& p, std::vector<harness::GuestCase> cases) {
  auto lifted = lift_snippets(p, arch);
  EXPECT_TRUE(lifted.ok()) << (lifted.ok() ? "" : lifted.error());
  if (!lifted) return {};
  for (const auto& f : lifted->compiled) {
    EXPECT_EQ(f.unsupported_count, f.entry == kSaverVa ? 1u : 0u) << std::hex << f.entry;
  }
  auto ran = run_batch(lifted.value(), std::move(cases));
  EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error());
  if (!ran) return {};
  std::vector<Outcome> out;
  for (auto& r : ran.value()) {
    Outcome o;
    if (!r.memory.empty()) o.data = r.memory[0].bytes;
    o.result = std::move(r);
    out.push_back(std::move(o));
  }
  return out;
}

double st(const GuestContext& ctx, uint32_t i) { return ctx.x87_regs[(ctx.x87_top + i) & 7]; }

template <typename T>
T read_at(const std::vector<uint8_t>& data, uint32_t offset) {
  T v{};
  std::memcpy(&v, data.data() + offset, sizeof v);
  return v;
}

std::vector<uint8_t> data_with(std::initializer_list<std::pair<uint32_t, double>> doubles) {
  std::vector<uint8_t> d(0x80, 0xEE);
  for (auto [offset, v] : doubles) std::memcpy(&d[offset], &v, 8);
  return d;
}

TEST_P(X87Run, PoppedValuesStayInTheirRegisters) {
  // Block 1: FLD m64; FSTP m64. Block 2: FDECSTP; FLD ST(0); HLT. In a program that may save
  // the register file, the popped value stays in its register, where FDECSTP finds it again,
  // and the saving instruction finds it in the context.
  const std::vector<uint8_t> block1 = cat({abs32(0xDD, 0, kData), abs32(0xDD, 3, kData + 8)});
  const uint32_t f2 = kTextVa + 0x100;
  SnippetProgram p{{{kTextVa, cat({block1, {0xF4}}), {}},
                    {f2, cat({block1, {0xD9, 0xF6, 0xD9, 0xC0, 0xF4}}),
                     {{f2, f2 + 12}, {f2 + 12, f2 + 17}}}},
                   {}, {}, {}};
  const auto data = data_with({{0, 42.0}});
  auto out = run_all(GetParam(), saving_registers(p),
                     {x87_case(kTextVa, 2, {5.0}, data), x87_case(f2, 2, {5.0}, data),
                      x87_case(kSaverVa, 2, {5.0}, data)});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].result.context.x87_regs[1], 42.0);
  EXPECT_EQ(out[0].result.context.x87_top, 2u);
  const GuestContext& k = out[1].result.context;
  EXPECT_EQ(k.x87_regs[1], 42.0);
  EXPECT_EQ(k.x87_top, 0u);
  EXPECT_EQ(st(k, 0), 42.0);
  EXPECT_EQ(st(k, 1), 42.0);
  const GuestContext& s = out[2].result.context;
  ASSERT_FALSE(out[2].result.calls.empty());
  EXPECT_EQ(out[2].result.calls[0].slot, static_cast<uint32_t>(ServiceSlot::UnsupportedInstruction));
  EXPECT_EQ(out[2].result.calls[0].a, kSaverVa + 12);
  EXPECT_EQ(s.x87_regs[1], 42.0);
  EXPECT_EQ(s.x87_top, 2u);
  EXPECT_EQ(st(s, 0), 5.0);
}

// The TOP each path leaves, whether the optimised code stored it or left the context's, from
// every TOP the context may hold (the moves wrap).
TEST_P(X87Run, TopEndsWhereTheStackLeftIt) {
  const std::vector<uint8_t> fld = abs32(0xDD, 0, kData), fstp = abs32(0xDD, 3, kData + 8);
  const uint32_t f2 = kTextVa + 0x100, f3 = kTextVa + 0x200;
  SnippetProgram p{{{kTextVa, cat({fld, fstp, {0xF4}}), {{kTextVa, kTextVa + 6}, {kTextVa + 6, kTextVa + 13}}},
                    {f2, cat({fld, fld, fstp, {0xF4}}), {{f2, f2 + 6}, {f2 + 6, f2 + 19}}},
                    {f3, cat({fld, fstp, {0xD9, 0xF7, 0xF4}}), {{f3, f3 + 6}, {f3 + 6, f3 + 15}}}},
                   {}, {}, {}};
  struct Row {
    uint32_t entry;
    int moved;  // by the whole path
  } rows[] = {{kTextVa, 0}, {f2, -1}, {f3, 1}};
  std::vector<harness::GuestCase> cases;
  for (const Row& r : rows) {
    for (uint32_t top = 0; top < 8; ++top) cases.push_back(x87_case(r.entry, top, {}, data_with({{0, 42.0}})));
  }
  // The register the first push wrote is ST(0) after f2's path; after the others it is empty, and
  // its value reaches the context only where the program may save the register file.
  for (const bool saving : {true, false}) {
    auto out = run_all(GetParam(), saving ? saving_registers(p) : p, cases);
    ASSERT_EQ(out.size(), std::size(rows) * 8);
    for (size_t i = 0; i < out.size(); ++i) {
      const Row& r = rows[i / 8];
      const uint32_t top = uint32_t(i % 8);
      const GuestContext& k = out[i].result.context;
      const std::string where = (saving ? "saving, " : "") + std::string("from TOP ") + std::to_string(top);
      EXPECT_EQ(k.x87_top, (top + uint32_t(r.moved)) & 7) << std::hex << r.entry << " " << where;
      if (saving || r.moved < 0) {
        EXPECT_EQ(k.x87_regs[(top - 1) & 7], 42.0) << std::hex << r.entry << " " << where;
      }
      EXPECT_EQ(read_at<double>(out[i].data, 8), 42.0) << std::hex << r.entry << " " << where;
    }
  }
}

TEST_P(X87Run, FnstswReportsTheTopOfTheBlockAndFninitKeepsTheRegisters) {
  const uint32_t f2 = kTextVa + 0x100, f3 = kTextVa + 0x200;
  SnippetProgram p{{{kTextVa, {0xD9, 0xE8, 0xDF, 0xE0, 0xF4}, {}},               /* fld1; fnstsw ax */
                    {f2, {0xD9, 0xE8, 0xD9, 0xEE, 0xDB, 0xE3, 0xF4}, {}},        /* fld1; fldz; fninit */
                    {f3, {0xD9, 0xEE, 0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xE8, 0xD9,
                          0xE8, 0xD9, 0xE8, 0xD9, 0xE8, 0xF4},
                     {}}},                                                         /* fldz, fld1 x 8 */
                   {}, {}, {}};
  auto c1 = x87_case(kTextVa, 5, {1.0});
  c1.context.x87_fsw = 0xFFFF;
  c1.context.gpr[kEax] = 0x12345678;
  auto c2 = x87_case(f2, 5, {});
  c2.context.x87_fcw = 0x0E7F;
  c2.context.x87_fsw = 0x4100;
  c2.context.x87_ftw = 0;
  auto out = run_all(GetParam(), p, {c1, c2, x87_case(f3, 3, {})});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].result.context.gpr[kEax], 0x1234E7FFu) << "TOP 4 in bits 11-13, the rest of FSW kept";
  EXPECT_EQ(out[0].result.context.x87_fsw, 0xFFFF);
  const GuestContext& i = out[1].result.context;
  EXPECT_EQ(i.x87_top, 0u);
  EXPECT_EQ(i.x87_fcw, 0x027F);
  EXPECT_EQ(i.x87_fsw, 0);
  EXPECT_EQ(i.x87_ftw, 0xFFFF);
  for (uint32_t r = 0; r < 8; ++r) {
    const double pushed = r == 4 ? 1.0 : r == 3 ? 0.0 : 100.0 + r;
    EXPECT_EQ(i.x87_regs[r], pushed) << "R" << r << " keeps its contents";
  }
  // Nine pushes: the ninth overwrites the first register, TOP wraps.
  const GuestContext& n = out[2].result.context;
  EXPECT_EQ(n.x87_top, 2u);
  for (uint32_t r = 0; r < 8; ++r) EXPECT_EQ(n.x87_regs[r], 1.0) << "R" << r;
}

TEST_P(X87Run, IntegerStoresRoundAndSaturate) {
  // fldcw [kData+0x40]; fld m64 [kData]; fistp m32 [+0x10]; fld; fist m16 [+0x18]; fistp m64 [+0x20];
  // fld; fisttp m32 [+0x30]
  const std::vector<uint8_t> code = cat({abs32(0xD9, 5, kData + 0x40), abs32(0xDD, 0, kData), abs32(0xDB, 3, kData + 0x10),
                                          abs32(0xDD, 0, kData), abs32(0xDF, 2, kData + 0x18), abs32(0xDF, 7, kData + 0x20),
                                          abs32(0xDD, 0, kData), abs32(0xDB, 1, kData + 0x30), {0xF4}});
  struct Row {
    double v;
    uint16_t rc;
    int32_t m32;
    uint16_t m16;
    int64_t m64;
    int32_t tt32;
  } rows[] = {
      {2.5, 0, 2, 2, 2, 2},
      {3.5, 0, 4, 4, 4, 3},
      {-2.5, 0, -2, 0xFFFE, -2, -2},
      {-1.5, 1, -2, 0xFFFE, -2, -1},
      {-1.5, 2, -1, 0xFFFF, -1, -1},
      {-1.5, 3, -1, 0xFFFF, -1, -1},
      {-1.9, 0, -2, 0xFFFE, -2, -1},                   /* FISTTP truncates whatever RC is */
      {40000.0, 0, 40000, 0x9C40, 40000, 40000},       /* low half of the 32-bit result */
      {1.0e10, 0, 0x7FFFFFFF, 0xFFFF, 10000000000LL, 0x7FFFFFFF},
      {3.0e9, 0, 0x7FFFFFFF, 0xFFFF, 3000000000LL, 0x7FFFFFFF},
      {-3.0e9, 2, INT32_MIN, 0x0000, -3000000000LL, INT32_MIN},
      {1.0e19, 0, 0x7FFFFFFF, 0xFFFF, INT64_MAX, 0x7FFFFFFF},
      {-1.0e19, 1, INT32_MIN, 0x0000, INT64_MIN, INT32_MIN},
      {NAN, 0, 0, 0, 0, 0},
      {4503599627370497.0, 1, 0x7FFFFFFF, 0xFFFF, 4503599627370497LL, 0x7FFFFFFF},  /* beyond 2^52 */
      {-4503599627370495.5, 2, INT32_MIN, 0, -4503599627370495LL, INT32_MIN},
      {0.49999999999999994, 0, 0, 0, 0, 0},
  };
  std::vector<harness::GuestCase> cases;
  for (const Row& r : rows) {
    auto d = data_with({{0, r.v}});
    const uint16_t fcw = uint16_t(0x027F | (r.rc << 10));
    std::memcpy(&d[0x40], &fcw, 2);
    cases.push_back(x87_case(kTextVa, 0, {}, d));
  }
  auto out = run_all(GetParam(), SnippetProgram{{{kTextVa, code, {}}}, {}, {}, {}}, cases);
  ASSERT_EQ(out.size(), std::size(rows));
  for (size_t i = 0; i < out.size(); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(read_at<int32_t>(out[i].data, 0x10), r.m32) << r.v << " rc " << r.rc;
    EXPECT_EQ(read_at<uint16_t>(out[i].data, 0x18), r.m16) << r.v << " rc " << r.rc;
    EXPECT_EQ(read_at<int64_t>(out[i].data, 0x20), r.m64) << r.v << " rc " << r.rc;
    EXPECT_EQ(read_at<int32_t>(out[i].data, 0x30), r.tt32) << r.v << " rc " << r.rc;
    EXPECT_EQ(out[i].result.context.x87_top, 0u);
    EXPECT_EQ(out[i].result.context.x87_fcw, 0x027F | (r.rc << 10));
  }
}

TEST_P(X87Run, ExtendedFormatIsConvertedBothWays) {
  // fld m64; fstp m80 [+0x10]; fld m80 [+0x10]; fstp m64 [+0x20]; fild m64 [+0x30]; fstp m64 [+0x38];
  // fld1; fldz; fdivp: 1/0; fstp m64 [+0x40]; then an extended 2^64 (the constant of an unsigned
  // 64-bit conversion) and an unnormal, each loaded and stored as a double: [+0x50] -> [+0x60],
  // [+0x70] -> [+0x48]
  const std::vector<uint8_t> code = cat({abs32(0xDD, 0, kData), abs32(0xDB, 7, kData + 0x10), abs32(0xDB, 5, kData + 0x10),
                                          abs32(0xDD, 3, kData + 0x20), abs32(0xDF, 5, kData + 0x30),
                                          abs32(0xDD, 3, kData + 0x38), {0xD9, 0xE8, 0xD9, 0xEE, 0xDE, 0xF9},
                                          abs32(0xDD, 3, kData + 0x40), abs32(0xDB, 5, kData + 0x50),
                                          abs32(0xDD, 3, kData + 0x60), abs32(0xDB, 5, kData + 0x70),
                                          abs32(0xDD, 3, kData + 0x48), {0xF4}});
  auto d = data_with({{0, -1234.5678}});
  const int64_t big = INT64_MAX;
  std::memcpy(&d[0x30], &big, 8);
  const uint64_t two_to_64 = 0x8000000000000000ull, unnormal = 0x4000000000000000ull;
  const uint16_t two_to_64_word = 0x403F, unnormal_word = 0x3FFF;
  std::memcpy(&d[0x50], &two_to_64, 8);
  std::memcpy(&d[0x58], &two_to_64_word, 2);
  std::memcpy(&d[0x70], &unnormal, 8);
  std::memcpy(&d[0x78], &unnormal_word, 2);
  auto out = run_all(GetParam(), SnippetProgram{{{kTextVa, code, {}}}, {}, {}, {}}, {x87_case(kTextVa, 0, {}, d)});
  ASSERT_EQ(out.size(), 1u);
  // -1234.5678 in the extended format, exactly, and back.
  EXPECT_EQ(read_at<uint64_t>(out[0].data, 0x10), 0x9A522B6AE7D56800ull);
  EXPECT_EQ(read_at<uint16_t>(out[0].data, 0x18), 0xC009);
  EXPECT_EQ(read_at<double>(out[0].data, 0x20), -1234.5678);
  EXPECT_EQ(read_at<double>(out[0].data, 0x38), 9223372036854775808.0);
  EXPECT_EQ(read_at<double>(out[0].data, 0x40), INFINITY);
  EXPECT_EQ(read_at<double>(out[0].data, 0x60), 18446744073709551616.0);
  EXPECT_EQ(read_at<uint64_t>(out[0].data, 0x48), 0xFFF8000000000000ull);  // the indefinite NaN
  EXPECT_EQ(out[0].result.context.exit_reason, uint32_t(ExitReason::Halt));
}

TEST_P(X87Run, ComparesOfNanAndZeroAndTheFlagsTheyClear) {
  const uint32_t f2 = kTextVa + 0x100, f3 = kTextVa + 0x200;
  SnippetProgram p{{{kTextVa, {0xDB, 0xF1, 0xF4}, {}},   /* fcomi st(1) */
                    {f2, {0xD8, 0xD1, 0xF4}, {}},         /* fcom st(1) */
                    {f3, {0xD9, 0xE4, 0xF4}, {}}},        /* ftst */
                   {}, {}, {}};
  std::vector<harness::GuestCase> cases;
  struct Row {
    uint32_t f;
    double a, b;
    uint32_t eflags;  // wanted; FSW C bits for the others
    uint16_t fsw;
  } rows[] = {
      {kTextVa, NAN, 1.0, 0x2 | 0x45, 0},
      {kTextVa, 2.0, 1.0, 0x2, 0},
      {kTextVa, 1.0, 2.0, 0x2 | 0x1, 0},
      {kTextVa, -0.0, 0.0, 0x2 | 0x40, 0},
      {f2, NAN, 1.0, 0, 0x4500},
      {f2, 1.0, NAN, 0, 0x4500},
      {f2, 1.0, 2.0, 0, 0x0100},
      {f2, 3.0, 3.0, 0, 0x4000},
      {f3, -0.0, 0, 0, 0x4000},
      {f3, -1e-300, 0, 0, 0x0100},
  };
  for (const Row& r : rows) {
    auto c = x87_case(r.f, 6, {r.a, r.b});
    c.context.eflags = 0x2 | flag::kAll;  // OF, SF and AF must end clear
    c.context.x87_fsw = 0x0200;           // C1 is kept
    cases.push_back(c);
  }
  auto out = run_all(GetParam(), p, cases);
  ASSERT_EQ(out.size(), std::size(rows));
  for (size_t i = 0; i < out.size(); ++i) {
    GuestContext ctx = out[i].result.context;
    materialize_eflags(ctx);
    if (rows[i].f == kTextVa) {
      EXPECT_EQ(ctx.eflags & 0x8FF, rows[i].eflags) << i;
    } else {
      EXPECT_EQ(ctx.x87_fsw, rows[i].fsw | 0x0200) << i;
    }
  }
}

TEST_P(X87Run, ServiceOperationsSeeAndLeaveTheWholeStackInTheContext) {
  // fld m64; fsincos; fstp m64 [+0x10] (cos); fstp m64 [+0x18] (sin)
  // fld m64 [+0x20]; fld m64 [+0x28]; loop: fprem; fnstsw ax; test ah, 4; jnz loop; fstp [+0x30]; fstp st0
  const std::vector<uint8_t> f1 = cat({abs32(0xDD, 0, kData), {0xD9, 0xFB}, abs32(0xDD, 3, kData + 0x10),
                                        abs32(0xDD, 3, kData + 0x18), {0xF4}});
  const uint32_t f2 = kTextVa + 0x100;
  const std::vector<uint8_t> head = cat({abs32(0xDD, 0, kData + 0x20), abs32(0xDD, 0, kData + 0x28)});
  const std::vector<uint8_t> loop = {0xD9, 0xF8, 0xDF, 0xE0, 0xF6, 0xC4, 0x04, 0x75, 0xF7};
  const std::vector<uint8_t> tail = cat({abs32(0xDD, 3, kData + 0x30), {0xDD, 0xD8, 0xF4}});
  const uint32_t loop_va = f2 + uint32_t(head.size()), tail_va = loop_va + uint32_t(loop.size());
  SnippetProgram p{{{kTextVa, f1, {}},
                    {f2, cat({head, loop, tail}),
                     {{f2, loop_va}, {loop_va, tail_va}, {tail_va, tail_va + uint32_t(tail.size())}}}},
                   {}, {}, {}};
  auto d = data_with({{0, 0.5}, {0x20, 3.0}, {0x28, 1e22}});
  auto c2 = x87_case(f2, 0, {}, d);
  c2.context.x87_fsw = 0x0400;  // C2 already set: the loop still ends after one pass
  auto out = run_all(GetParam(), p, {x87_case(kTextVa, 0, {}, d), c2});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(read_at<double>(out[0].data, 0x10), std::cos(0.5), 1e-15);
  EXPECT_NEAR(read_at<double>(out[0].data, 0x18), std::sin(0.5), 1e-15);
  EXPECT_EQ(out[0].result.context.x87_top, 0u);
  EXPECT_EQ(read_at<double>(out[1].data, 0x30), 1.0) << "FPREM(1e22, 3)";
  EXPECT_EQ(out[1].result.context.x87_top, 0u);
  size_t fprem_calls = 0;
  for (const auto& call : out[1].result.calls) fprem_calls += call.slot == uint32_t(ServiceSlot::X87Op) && call.a == 10;
  EXPECT_EQ(fprem_calls, 1u);
}

INSTANTIATE_TEST_SUITE_P(Hosts, X87Run, ::testing::ValuesIn(runnable_arches()),
                         [](const auto& info) { return std::string(arch_name(info.param)); });

}  // namespace
}  // namespace kavrin::test
