// The x87 instructions against the reference CPU on both hosts. Each case starts from FNINIT, an
// FCW with a chosen rounding control and four values pushed onto a stack whose TOP varies; the
// reference reaches that state by running real instructions, the lifted code finds it in the
// context. After the form, the reference stores FSW and the live stack with FNSTSW and FSTP;
// the lifted code's final context must hold the same TOP, C0/C2/C3, stack values, FCW, general
// registers, flags and data window.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <sstream>

#include "core/eflags.h"
#include "tests/recomp/differential.h"
#include "tests/recomp/lift_harness.h"

namespace kavrin::test {
namespace {

using namespace enc;

constexpr uint32_t kFormSpacing = 0x40;
constexpr uint32_t kScratch = kDiffScratch;  // prologue and epilogue code, initial values, results
constexpr uint32_t kInitValues = kScratch + 0x800;  // ST0..ST3 as doubles, then the FCW
constexpr uint32_t kOut = kScratch + 0x900;  // FSW, then ST(i) at +8 + 8i
constexpr uint32_t kFswConditions = 0x4500;  // C0, C2, C3

struct X87Case {
  double st[4] = {1, 2, 3, 4};
  uint32_t top = 0;  // TOP before the four pushes
  uint16_t fcw = 0x027F;
  CpuState cpu;
};

struct X87Form {
  std::string name;
  std::vector<uint8_t> bytes;
  std::function<void(Rng&, X87Case&)> setup;
  uint32_t flags = 0;            // EFLAGS bits compared
  uint32_t eax_mask = 0xFFFFFFFF;
  std::pair<uint32_t, uint32_t> ignored_data{0, 0};  // [from, to) of the data window not compared
  int live_after = -1;           // stack entries compared; -1: from the TOP movement
  // Rounding control other than nearest: only where ours honours it (integer stores); the
  // reference rounds arithmetic and real stores by it too.
  bool any_rounding = false;
  bool compare_fcw = true;
  // C0, C2 and C3 are defined after compares only.
  bool conditions = false;
  // NaNs compared bit for bit, not as "is NaN".
  bool exact_nan = false;
};

// --- Values ------------------------------------------------------------------------------------

double random_double(Rng& rng) {
  static constexpr double kEdges[] = {0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.5, -2.5, 3.5, -1.5, 1e-300, 1e300, 3.0, 0.1};
  if (rng.chance(25)) return kEdges[rng.below(sizeof kEdges / sizeof kEdges[0])];
  const double mantissa = 1.0 + double(rng.u32()) / 4294967296.0 + double(rng.u32()) / 18446744073709551616.0;
  const int exponent = int(rng.below(120)) - 60;
  return (rng.chance(50) ? -1 : 1) * std::ldexp(mantissa, exponent);
}

// Integral values, halves and fractions of a magnitude that fits `bits` bits.
double random_integral(Rng& rng, unsigned bits) {
  const double limit = std::ldexp(1.0, int(bits) - 2);
  switch (rng.below(4)) {
    case 0: return double(int(rng.below(9)) - 4) + 0.5;
    case 1: return std::trunc((double(rng.u32()) / 4294967296.0 * 2 - 1) * limit);
    case 2: return (double(rng.u32()) / 4294967296.0 * 2 - 1) * std::min(limit, 1e6);
    default: return (double(rng.u32()) / 4294967296.0 * 2 - 1) * limit;
  }
}

void put_double(CpuState& s, uint32_t offset, double v) { std::memcpy(&s.data[offset], &v, 8); }
void put_float(CpuState& s, uint32_t offset, float v) { std::memcpy(&s.data[offset], &v, 4); }

bool same_double(double a, double b, bool exact_nan = false) {
  if (!exact_nan && (std::isnan(a) || std::isnan(b))) return std::isnan(a) && std::isnan(b);
  uint64_t x, y;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  return x == y;
}

// --- The reference -----------------------------------------------------------------------------

// The reference CPU reaches a case's x87 state through a prologue at the scratch page and
// stores the stack back through an epilogue.
class Reference {
 public:
  explicit Reference(uint32_t code_size) : cpu_(code_size) {
    if (!cpu_.ok()) return;
    // Prologue: FNINIT, FLDCW, FDECSTP to the chosen TOP (filled in per case), four FLD m64.
    std::vector<uint8_t> p = {0xDB, 0xE3};
    p = cat({p, {0xD9, 0x2D}, le32(kInitValues + 32)});
    fdecstp_at_ = kScratch + uint32_t(p.size());
    for (int i = 0; i < 7; ++i) p.insert(p.end(), {0x90, 0x90});
    for (int i = 3; i >= 0; --i) p = cat({p, {0xDD, 0x05}, le32(kInitValues + 8 * i)});
    prologue_end_ = kScratch + uint32_t(p.size());
    cpu_.write(kScratch, p);
    // Epilogue: FNSTSW, then FSTP m64 eight times.
    std::vector<uint8_t> e = cat({{0xDD, 0x3D}, le32(kOut)});
    for (uint32_t i = 0; i < 8; ++i) e = cat({e, {0xDD, 0x1D}, le32(kOut + 8 + 8 * i)});
    cpu_.write(kEpilogue, e);
    epilogue_end_ = kEpilogue + uint32_t(e.size());
  }
  bool ok() const { return cpu_.ok(); }
  void write_code(uint32_t va, const std::vector<uint8_t>& bytes) { cpu_.write(va, bytes); }

  struct Out {
    CpuState cpu;
    uint16_t fsw = 0;
    uint16_t fcw = 0;
    double st[8] = {};
  };

  bool run(uint32_t va, uint32_t length, const X87Case& c, Out& out) {
    uint8_t init[34];
    std::memcpy(init, c.st, 32);
    std::memcpy(init + 32, &c.fcw, 2);
    cpu_.write(kInitValues, init, sizeof init);
    std::vector<uint8_t> decs(14, 0x90);
    for (uint32_t i = 0; i < ((8 - c.top) & 7); ++i) {
      decs[2 * i] = 0xD9;
      decs[2 * i + 1] = 0xF6;
    }
    cpu_.write(fdecstp_at_, decs);
    if (!cpu_.run(kScratch, prologue_end_)) return false;
    cpu_.load(c.cpu);
    if (!cpu_.run(va, va + length)) return false;
    out.cpu = c.cpu;
    cpu_.store(out.cpu);
    out.fcw = cpu_.fcw();
    if (!cpu_.run(kEpilogue, epilogue_end_)) return false;
    uint8_t raw[72];
    cpu_.read(kOut, raw, sizeof raw);
    std::memcpy(&out.fsw, raw, 2);
    std::memcpy(out.st, raw + 8, 64);
    return true;
  }

 private:
  static constexpr uint32_t kEpilogue = kScratch + 0x400;
  ReferenceCpu cpu_;
  uint32_t fdecstp_at_ = 0, prologue_end_ = 0, epilogue_end_ = 0;
};

CpuState random_cpu(Rng& rng) {
  CpuState s;
  for (uint32_t i = 0; i < 8; ++i) s.gpr[i] = rng.interesting();
  s.gpr[kEsp] = kDiffStack;
  s.eflags = (rng.u32() & flag::kAll) | 0x2;
  for (size_t i = 0; i < s.data.size(); i += 8) put_double(s, uint32_t(i), random_double(rng));
  return s;
}

// What differs between a lifted run of `form` from `input` and the reference's `want`.
std::string compare_x87_run(const X87Form& form, const X87Case& input, const Reference::Out& want,
                            const harness::GuestResult& r) {
  GuestContext ctx = r.context;
  materialize_eflags(ctx);  // a flag record the block left in the context
  std::ostringstream why;
  why << std::hex;
  if (ctx.exit_reason != static_cast<uint32_t>(ExitReason::Halt)) why << " exit reason " << ctx.exit_reason << ";";
  const uint32_t top_after_loads = (input.top - 4) & 7;
  const uint32_t want_top = (want.fsw >> 11) & 7;
  if ((ctx.x87_top & 7) != want_top) why << " TOP " << (ctx.x87_top & 7) << " != " << want_top << ";";
  if (form.conditions && (ctx.x87_fsw & kFswConditions) != (want.fsw & kFswConditions)) {
    why << " FSW " << ctx.x87_fsw << " != " << want.fsw << ";";
  }
  if (form.compare_fcw && ctx.x87_fcw != want.fcw) why << " FCW " << ctx.x87_fcw << " != " << want.fcw << ";";
  const int moved = int(((top_after_loads - want_top + 2) & 7)) - 2;
  const int live = form.live_after >= 0 ? form.live_after : 4 + moved;
  for (int s = 0; s < live && s < 8; ++s) {
    const double got = ctx.x87_regs[(ctx.x87_top + s) & 7];
    if (!same_double(got, want.st[s], form.exact_nan)) why << " ST" << s << " " << got << " != " << want.st[s] << ";";
  }
  for (int g = 0; g < 8; ++g) {
    const uint32_t mask = g == kEax ? form.eax_mask : 0xFFFFFFFF;
    if ((ctx.gpr[g] ^ want.cpu.gpr[g]) & mask) why << " gpr" << g << " " << ctx.gpr[g] << " != " << want.cpu.gpr[g] << ";";
  }
  if (((ctx.eflags ^ want.cpu.eflags) & form.flags) != 0) why << " eflags " << ctx.eflags << " != " << want.cpu.eflags << ";";
  if (r.memory.size() == 1) {
    std::vector<uint8_t> got = r.memory[0].bytes, expected = want.cpu.data;
    for (uint32_t a = form.ignored_data.first; a < form.ignored_data.second; ++a) got[a] = expected[a];
    if (got != expected) why << " data window differs;";
  } else {
    why << " missing memory;";
  }
  return why.str();
}

std::string describe_x87_case(const X87Case& c) {
  std::ostringstream in;
  in.precision(17);
  in << "ST0..3 " << c.st[0] << " " << c.st[1] << " " << c.st[2] << " " << c.st[3] << " top " << c.top << " fcw "
     << std::hex << c.fcw << " eflags " << c.cpu.eflags;
  return in.str();
}

void run_x87_differential(cg::Arch arch, const std::vector<X87Form>& forms, uint32_t cases_per_form = 96) {
  SnippetProgram program;
  std::vector<std::string> names;
  for (size_t i = 0; i < forms.size(); ++i) {
    program.functions.push_back({kTextVa + uint32_t(i) * kFormSpacing, cat({forms[i].bytes, {0xF4}}), {}});
    names.push_back(forms[i].name);
    ASSERT_LT(forms[i].bytes.size(), kFormSpacing) << forms[i].name;
  }
  Reference reference(uint32_t(forms.size()) * kFormSpacing);
  ASSERT_TRUE(reference.ok());
  for (size_t i = 0; i < forms.size(); ++i) reference.write_code(program.functions[i].va, forms[i].bytes);

  DifferentialBatch batch(std::move(names));
  for (size_t f = 0; f < forms.size(); ++f) {
    const X87Form& form = forms[f];
    Rng rng(0x783837ull * 1000003 + f * 7919 + form.name.size());
    for (uint32_t k = 0; k < cases_per_form; ++k) {
      X87Case input;
      input.cpu = random_cpu(rng);
      for (double& v : input.st) v = random_double(rng);
      if (rng.chance(15)) input.st[2] = input.st[0];  // equal operands
      input.top = rng.below(8);
      if (form.any_rounding) input.fcw = uint16_t(0x027F | (rng.below(4) << 10));
      if (form.setup) form.setup(rng, input);
      const uint32_t va = program.functions[f].va;
      Reference::Out want;
      ASSERT_TRUE(reference.run(va, uint32_t(form.bytes.size()), input, want))
          << form.name << ": the reference CPU stopped on case " << k;
      harness::GuestCase c = cpu_case(va, input.cpu);
      const uint32_t top = (input.top - 4) & 7;
      c.context.x87_top = top;
      for (uint32_t r = 0; r < 8; ++r) c.context.x87_regs[r] = -1234.5 - r;  // empty registers
      for (uint32_t i = 0; i < 4; ++i) c.context.x87_regs[(top + i) & 7] = input.st[i];
      c.context.x87_fcw = input.fcw;
      c.context.x87_fsw = 0;
      batch.add(
          f, std::move(c), [&form, input, want](const harness::GuestResult& r) { return compare_x87_run(form, input, want, r); },
          [input] { return describe_x87_case(input); });
    }
  }
  batch.run(arch, program);
}

// --- Forms -------------------------------------------------------------------------------------

constexpr uint32_t kMem = 0x20;  // mem_abs's default offset
constexpr uint32_t kStatus = flag::CF | flag::PF | flag::ZF;
constexpr uint32_t kAllSix = flag::kAll;

std::vector<uint8_t> op_reg(uint8_t opcode, uint8_t n, uint8_t i) { return {opcode, uint8_t(0xC0 | (n << 3) | i)}; }
std::vector<uint8_t> op_mem(uint8_t opcode, uint8_t n) { return cat({{opcode}, mem_abs(n, kMem)}); }

std::function<void(Rng&, X87Case&)> int_in_memory(unsigned bits) {
  return [bits](Rng& rng, X87Case& c) {
    const int64_t v = int64_t(random_integral(rng, bits));
    std::memcpy(&c.cpu.data[kMem], &v, bits / 8);
  };
}

std::function<void(Rng&, X87Case&)> float_in_memory() {
  return [](Rng& rng, X87Case& c) { put_float(c.cpu, kMem, float(random_double(rng))); };
}

// ST0 an integral-ish value that fits `bits` bits.
std::function<void(Rng&, X87Case&)> st0_integral(unsigned bits) {
  return [bits](Rng& rng, X87Case& c) { c.st[0] = random_integral(rng, bits); };
}

std::vector<X87Form> load_store_forms() {
  std::vector<X87Form> out;
  auto add = [&](std::string name, std::vector<uint8_t> bytes, std::function<void(Rng&, X87Case&)> setup = nullptr,
                 std::pair<uint32_t, uint32_t> ignored = {0, 0}) {
    X87Form f;
    f.name = std::move(name);
    f.bytes = std::move(bytes);
    f.setup = std::move(setup);
    f.ignored_data = ignored;
    out.push_back(std::move(f));
  };
  add("fld m32", op_mem(0xD9, 0), float_in_memory());
  add("fld m64", op_mem(0xDD, 0));
  add("fld st(2) /* read before the push */", op_reg(0xD9, 0, 2));
  add("fld st(0)", op_reg(0xD9, 0, 0));
  add("fild m16", op_mem(0xDF, 0), int_in_memory(16));
  add("fild m32", op_mem(0xDB, 0), int_in_memory(32));
  add("fild m64", op_mem(0xDF, 5), int_in_memory(64));
  add("fld1", {0xD9, 0xE8});
  add("fldz", {0xD9, 0xEE});
  add("fldpi", {0xD9, 0xEB});
  add("fldl2e", {0xD9, 0xEA});
  add("fldl2t", {0xD9, 0xE9});
  add("fldlg2", {0xD9, 0xEC});
  add("fldln2", {0xD9, 0xED});
  add("fst m32 /* rounded to single */", op_mem(0xD9, 2));
  add("fst m64", op_mem(0xDD, 2));
  add("fstp m32", op_mem(0xD9, 3));
  add("fstp m64", op_mem(0xDD, 3));
  add("fst st(2)", op_reg(0xDD, 2, 2));
  add("fstp st(2)", op_reg(0xDD, 3, 2));
  add("fstp st(0) /* only pops */", op_reg(0xDD, 3, 0));
  // The extended format: a double stores exactly, and any ten bytes load rounded to a double
  // (specials, unnormals and values beyond the double's range among random ones).
  add("fstp m80", op_mem(0xDB, 7));
  add("fld m80", op_mem(0xDB, 5));
  add("fstp m80; fld m80 /* round trip */", cat({op_mem(0xDB, 7), op_mem(0xDB, 5)}));
  add("fld m64; fmul st, st(1); fstp m64 /* within the cache */",
      cat({cat({{0xDD}, mem_abs(0, 0x40)}), op_reg(0xD8, 1, 1), op_mem(0xDD, 3)}));
  add("fld st(1); fadd m64; fxch; fstp m32; fstp m64",
      cat({op_reg(0xD9, 0, 1), op_mem(0xDC, 0), {0xD9, 0xC9}, cat({{0xD9}, mem_abs(3, 0x50)}),
           cat({{0xDD}, mem_abs(3, 0x58)})}));
  return out;
}

std::vector<X87Form> integer_store_forms() {
  std::vector<X87Form> out;
  auto add = [&](std::string name, std::vector<uint8_t> bytes, unsigned bits) {
    X87Form f;
    f.name = std::move(name);
    f.bytes = std::move(bytes);
    f.setup = st0_integral(bits);
    f.any_rounding = true;
    out.push_back(std::move(f));
  };
  // Every rounding control comes from the random FCW of the case.
  add("fist m16", op_mem(0xDF, 2), 16);
  add("fist m32", op_mem(0xDB, 2), 32);
  add("fistp m16", op_mem(0xDF, 3), 16);
  add("fistp m32", op_mem(0xDB, 3), 32);
  add("fistp m64", op_mem(0xDF, 7), 64);
  add("fisttp m16 /* truncates whatever RC is */", op_mem(0xDF, 1), 16);
  add("fisttp m32", op_mem(0xDB, 1), 32);
  add("fisttp m64", op_mem(0xDD, 1), 64);
  // FLDCW then FISTP in one block: the new RC applies although FCW is stored only at the end.
  X87Form f;
  f.name = "fldcw m16; fistp m32; fnstcw m16";
  f.bytes = cat({cat({{0xD9}, mem_abs(5, 0x40)}), op_mem(0xDB, 3), cat({{0xD9}, mem_abs(7, 0x48)})});
  f.setup = [](Rng& rng, X87Case& c) {
    c.st[0] = random_integral(rng, 32);
    const uint16_t fcw = uint16_t(0x027F | (rng.below(4) << 10));
    std::memcpy(&c.cpu.data[0x40], &fcw, 2);
  };
  out.push_back(std::move(f));
  return out;
}

const char* const kArithNames[8] = {"fadd", "fmul", "fcom", "fcomp", "fsub", "fsubr", "fdiv", "fdivr"};

std::vector<X87Form> arithmetic_forms() {
  std::vector<X87Form> out;
  auto add = [&](std::string name, std::vector<uint8_t> bytes, std::function<void(Rng&, X87Case&)> setup = nullptr) {
    X87Form f;
    f.name = std::move(name);
    f.bytes = std::move(bytes);
    f.setup = std::move(setup);
    out.push_back(std::move(f));
  };
  for (uint8_t n : {0, 1, 4, 5, 6, 7}) {
    const std::string op = kArithNames[n];
    add(op + " st(0), st(2)", op_reg(0xD8, n, 2));
    add(op + " st(2), st(0)", op_reg(0xDC, n, 2));  // DC swaps the sub and div directions
    add(op + "p st(3), st(0)", op_reg(0xDE, n, 3));
    add(op + "p st(1), st(0)", op_reg(0xDE, n, 1));
    add(op + " m32", op_mem(0xD8, n), float_in_memory());
    add(op + " m64", op_mem(0xDC, n));
    add("fi" + op.substr(1) + " m16", op_mem(0xDE, n), int_in_memory(16));
    add("fi" + op.substr(1) + " m32", op_mem(0xDA, n), int_in_memory(32));
  }
  add("fchs", {0xD9, 0xE0});
  add("fabs", {0xD9, 0xE1});
  add("fsqrt", {0xD9, 0xFA}, [](Rng& rng, X87Case& c) {
    if (rng.chance(85)) c.st[0] = std::fabs(c.st[0]);
  });
  add("fxch st(2)", {0xD9, 0xCA});
  add("fxch st(1)", {0xD9, 0xC9});
  add("fxch st(0) /* no change */", {0xD9, 0xC8});
  add("ffree st(1); fld st(1) /* no tags */", {0xDD, 0xC1, 0xD9, 0xC1});
  add("fwait", {0x9B});
  add("fincstp; fincstp; fld st(1)", {0xD9, 0xF7, 0xD9, 0xF7, 0xD9, 0xC1});
  add("fld1; fdecstp; fincstp; fincstp /* keeps popped values */", {0xD9, 0xE8, 0xD9, 0xF6, 0xD9, 0xF7, 0xD9, 0xF7});
  // FCMOVcc on random flags: B, E, BE, U and their negations.
  static const uint8_t kFcmov[8][2] = {{0xDA, 0xC2}, {0xDA, 0xCA}, {0xDA, 0xD2}, {0xDA, 0xDA},
                                       {0xDB, 0xC2}, {0xDB, 0xCA}, {0xDB, 0xD2}, {0xDB, 0xDA}};
  static const char* const kFcmovNames[8] = {"fcmovb", "fcmove", "fcmovbe", "fcmovu",
                                             "fcmovnb", "fcmovne", "fcmovnbe", "fcmovnu"};
  for (int i = 0; i < 8; ++i) add(std::string(kFcmovNames[i]) + " st(0), st(2)", {kFcmov[i][0], kFcmov[i][1]});
  // A compare that leaves flags for FCMOV in the same block (record, then inline condition).
  add("cmp eax, ebx; fcmovbe st(0), st(1)", {0x39, 0xD8, 0xDA, 0xD1});
  return out;
}

std::vector<X87Form> compare_forms() {
  std::vector<X87Form> out;
  auto add = [&](std::string name, std::vector<uint8_t> bytes, uint32_t flags = 0,
                 std::function<void(Rng&, X87Case&)> setup = nullptr, uint32_t eax_mask = 0xFFFFFFFF) {
    X87Form f;
    f.name = std::move(name);
    f.bytes = std::move(bytes);
    f.flags = flags;
    f.eax_mask = eax_mask;
    f.conditions = true;
    f.setup = [setup](Rng& rng, X87Case& c) {
      if (rng.chance(10)) c.st[0] = std::nan("");
      if (rng.chance(10)) c.st[1] = std::nan("");
      if (rng.chance(20)) c.st[1] = c.st[0];
      if (rng.chance(15)) put_double(c.cpu, kMem, c.st[0]);
      if (setup) setup(rng, c);
    };
    out.push_back(std::move(f));
  };
  add("fcom st(2)", op_reg(0xD8, 2, 2));
  add("fcom st(1)", op_reg(0xD8, 2, 1));
  add("fcomp st(2)", op_reg(0xD8, 3, 2));
  add("fucom st(2)", {0xDD, 0xE2});
  add("fucomp st(1)", {0xDD, 0xE9});
  add("fcompp", {0xDE, 0xD9});
  add("fucompp /* pops twice */", {0xDA, 0xE9});
  add("fcom m32", op_mem(0xD8, 2), 0, float_in_memory());
  add("fcom m64", op_mem(0xDC, 2));
  add("fcomp m64", op_mem(0xDC, 3));
  add("ficom m16", op_mem(0xDE, 2), 0, int_in_memory(16));
  add("ficomp m32", op_mem(0xDA, 3), 0, int_in_memory(32));
  add("ftst", {0xD9, 0xE4}, 0, [](Rng& rng, X87Case& c) {
    if (rng.chance(30)) c.st[0] = rng.chance(50) ? 0.0 : -0.0;
  });
  add("fcomi st(2)", {0xDB, 0xF2}, kAllSix);
  add("fucomi st(1)", {0xDB, 0xE9}, kAllSix);
  add("fcomip st(1) /* pops once */", {0xDF, 0xF1}, kAllSix);
  add("fucomip st(2)", {0xDF, 0xEA}, kAllSix);
  // The status word to AX or memory; the exception bits and C1 are ours to leave clear.
  add("fcom st(1); fnstsw ax", {0xD8, 0xD1, 0xDF, 0xE0}, 0, nullptr, 0xFFFF4500);
  add("fld1; fnstsw ax /* TOP one lower */", {0xD9, 0xE8, 0xDF, 0xE0}, 0, nullptr, 0xFFFFFD00);
  add("fnstsw m16", cat({{0xDD}, mem_abs(7, 0x40)}));
  add("fnstcw m16", cat({{0xD9}, mem_abs(7, 0x40)}));
  add("fnclex", {0xDB, 0xE2});
  // The idioms compilers emit to branch on an x87 compare.
  add("fcomp m64; fnstsw ax; test ah, 0x41", cat({op_mem(0xDC, 3), {0xDF, 0xE0, 0xF6, 0xC4, 0x41}}),
      flag::ZF | flag::SF | flag::PF | flag::CF | flag::OF, nullptr, 0xFFFF4500);
  add("fucompp; fnstsw ax; and ah, 0x45; cmp ah, 0x40", {0xDA, 0xE9, 0xDF, 0xE0, 0x80, 0xE4, 0x45, 0x80, 0xFC, 0x40},
      kAllSix, nullptr, 0xFFFF4500);
  add("fcom st(1); fnstsw ax; test ah, 5; setp cl",
      {0xD8, 0xD1, 0xDF, 0xE0, 0xF6, 0xC4, 0x05, 0x0F, 0x9A, 0xC1}, flag::ZF | flag::PF, nullptr, 0xFFFF4500);
  add("fcomi st(1); fcmovbe st(0), st(2) /* flags from FCOMI */", {0xDB, 0xF1, 0xDA, 0xD2}, kAllSix);
  add("fucomip st(1); setae al; seta cl", {0xDF, 0xE9, 0x0F, 0x93, 0xC0, 0x0F, 0x97, 0xC1}, kAllSix);
  add("fcomi st(1); sets al; setle cl /* SF and OF cleared */", {0xDB, 0xF1, 0x0F, 0x98, 0xC0, 0x0F, 0x9E, 0xC1}, kAllSix);
  return out;
}

// FNSTSW AX; SAHF: C0, C2, C3 into CF, PF, ZF.
std::vector<X87Form> sahf_forms() {
  std::vector<X87Form> out;
  for (auto [name, bytes] : std::vector<std::pair<std::string, std::vector<uint8_t>>>{
           {"fcom st(1); fnstsw ax; sahf", {0xD8, 0xD1, 0xDF, 0xE0, 0x9E}},
           {"fcomp m64; fnstsw ax; sahf; setbe cl", cat({op_mem(0xDC, 3), {0xDF, 0xE0, 0x9E, 0x0F, 0x96, 0xC1}})},
           {"ftst; fnstsw ax; sahf; setp cl", {0xD9, 0xE4, 0xDF, 0xE0, 0x9E, 0x0F, 0x9A, 0xC1}}}) {
    X87Form f;
    f.name = name;
    f.bytes = bytes;
    f.flags = kStatus;
    f.eax_mask = 0xFFFF4500;
    f.conditions = true;
    f.setup = [](Rng& rng, X87Case& c) {
      if (rng.chance(10)) c.st[0] = std::nan("");
      if (rng.chance(20)) c.st[1] = c.st[0];
      if (rng.chance(15)) put_double(c.cpu, kMem, c.st[0]);
    };
    out.push_back(std::move(f));
  }
  return out;
}

// Operands that make NaNs (zeros, infinities, negative square roots) or carry one: at most one
// NaN operand, always quiet (the reference's FLD would quiet a signalling one), so the result is
// x86's default NaN or that operand on any x86. Two NaN operands are left out: the x87 keeps the
// larger significand, which neither host's arithmetic models.
double nan_operand(Rng& rng) {
  static const uint64_t kBits[] = {0x0000000000000000, 0x8000000000000000, 0x7FF0000000000000,
                                   0xFFF0000000000000, 0xBFF0000000000000, 0x4004000000000000};
  return std::bit_cast<double>(kBits[rng.below(sizeof kBits / sizeof kBits[0])]);
}

double quiet_nan_with_payload(Rng& rng) {
  return std::bit_cast<double>(0x7FF8000000000000ull | (rng.chance(50) ? 0x8000000000000000ull : 0) |
                               (uint64_t(rng.u32()) << 12) | rng.below(4096));
}

std::vector<X87Form> nan_making_forms() {
  std::vector<X87Form> out;
  auto setup = [](Rng& rng, X87Case& c) {
    for (double& v : c.st) v = nan_operand(rng);
    put_double(c.cpu, kMem, nan_operand(rng));
    put_float(c.cpu, kMem + 8, float(nan_operand(rng)));
    std::memset(&c.cpu.data[kMem + 16], 0, 2);  // FI* m16: zero, the operand that makes 0/0 and 0*inf
    if (rng.chance(20)) {
      const double q = quiet_nan_with_payload(rng);
      switch (rng.below(5)) {
        case 0: c.st[0] = q; break;
        case 1: c.st[2] = q; break;
        case 2: c.st[1] = q; break;
        case 3: put_double(c.cpu, kMem, q); break;
        default: put_float(c.cpu, kMem + 8, float(q)); break;
      }
    }
  };
  auto add = [&](std::string name, std::vector<uint8_t> bytes) {
    X87Form f;
    f.name = std::move(name);
    f.bytes = std::move(bytes);
    f.setup = setup;
    f.exact_nan = true;
    out.push_back(std::move(f));
  };
  for (uint8_t n : {0, 1, 4, 5, 6, 7}) {
    const std::string op = kArithNames[n];
    add(op + " st(0), st(2) /* NaN bits */", op_reg(0xD8, n, 2));
    add(op + " st(2), st(0) /* NaN bits */", op_reg(0xDC, n, 2));
    add(op + "p st(1), st(0) /* NaN bits */", op_reg(0xDE, n, 1));
    add(op + " m64 /* NaN bits */", op_mem(0xDC, n));
    add(op + " m32 /* NaN bits */", cat({{0xD8}, mem_abs(n, kMem + 8)}));
    add("fi" + op.substr(1) + " m16 /* NaN bits */", cat({{0xDE}, mem_abs(n, kMem + 16)}));
  }
  add("fsqrt /* NaN bits */", {0xD9, 0xFA});
  // Chains: a NaN made anywhere, or one operand NaN, passes every later operation as x86's.
  // Either a made NaN (no operand NaN) or one NaN operand (no made NaN), so never two NaNs.
  auto made_in_chain = [](Rng& rng, X87Case& c) {
    for (double& v : c.st) v = nan_operand(rng);
    put_double(c.cpu, kMem, nan_operand(rng));
  };
  auto passed_by_chain = [](Rng& rng, X87Case& c) {
    static constexpr double kFinite[] = {0.5, 1.0, 2.5, 3.0};
    for (double& v : c.st) v = kFinite[rng.below(4)];
    put_double(c.cpu, kMem, kFinite[rng.below(4)]);
    const double q = quiet_nan_with_payload(rng);
    switch (rng.below(4)) {
      case 0: c.st[0] = q; break;
      case 1: c.st[1] = q; break;
      case 2: c.st[2] = q; break;
      default: put_double(c.cpu, kMem, q); break;
    }
  };
  const auto stored_chain = cat({op_reg(0xD8, 1, 1), op_reg(0xD8, 0, 2), {0xD9, 0xFA}, op_mem(0xDC, 6),
                                 cat({{0xDD}, mem_abs(3, 0x40)})});
  const auto stacked_chain = cat({op_reg(0xDE, 1, 1), op_reg(0xDC, 4, 1), op_reg(0xD8, 6, 1)});
  for (auto [what, setup] : {std::pair{"made", std::function<void(Rng&, X87Case&)>(made_in_chain)},
                             std::pair{"passed", std::function<void(Rng&, X87Case&)>(passed_by_chain)}}) {
    add(std::string("fmul; fadd; fsqrt; fdiv m64; fstp m64 /* NaN bits ") + what + " in a chain */", stored_chain);
    out.back().setup = setup;
    add(std::string("fmulp; fsub st(1), st(0); fdiv st(0), st(1) /* NaN bits ") + what + " in a chain */", stacked_chain);
    out.back().setup = setup;
  }
  // Conversions of a NaN: the payload's top bits kept, quieted.
  add("fld m32; fstp m32 /* NaN bits */", cat({cat({{0xD9}, mem_abs(0, kMem + 8)}), cat({{0xD9}, mem_abs(3, 0x40)})}));
  add("fst m32 /* NaN bits */", cat({{0xD9}, mem_abs(2, 0x40)}));
  return out;
}

std::vector<X87Form> init_forms() {
  X87Form f;
  f.name = "fld1; fld1; fninit /* pushes dropped */";
  f.bytes = {0xD9, 0xE8, 0xD9, 0xE8, 0xDB, 0xE3};
  f.live_after = 0;
  // The reference's FNINIT sets FCW 0x037F; ours gives the Windows default, checked elsewhere.
  f.compare_fcw = false;
  return {f};
}

// --- Compares read through EFLAGS ----------------------------------------------------------------

// FCOMI and UCOMISD leave one kind of flag state; each form below is a compare followed by one
// kind of reader, run by the generic driver, which then reads all sixteen conditions and PUSHFD.
// The operands come from the data window: doubles at kCmpA and kCmpB, their floats at +0x10.
constexpr uint32_t kCmpA = 0x20, kCmpB = 0x28;

void compare_operands(Rng& rng, CpuState& s) {
  static const double kValues[] = {std::nan(""), -std::nan(""), 0.0, -0.0, 1.0, -1.0, 0.5,
                                   HUGE_VAL, -HUGE_VAL, 1e300, -3.25};
  auto pick = [&] { return rng.chance(60) ? kValues[rng.below(std::size(kValues))] : random_double(rng); };
  const double a = pick();
  const double b = rng.chance(20) ? a : pick();
  put_double(s, kCmpA, a);
  put_double(s, kCmpB, b);
  put_float(s, kCmpA + 0x10, float(a));
  put_float(s, kCmpA + 0x14, float(b));
}

std::vector<uint8_t> fld_m64(uint32_t offset) { return cat({{0xDD}, mem_abs(0, offset)}); }

struct FloatCompare {
  std::string name;
  std::vector<uint8_t> bytes;  // ends with the x87 stack as it was
};

// A popping and a non-popping x87 compare, the double and the float SSE compares.
std::vector<FloatCompare> float_compares() {
  const auto fld_a = fld_m64(kCmpA), fld_b = fld_m64(kCmpB);
  return {
      {"fld a; fld b; fcomip st(1); fstp st(0)", cat({fld_a, fld_b, {0xDF, 0xF1, 0xDD, 0xD8}})},
      {"fld b; fld a; fucomi st(1); fstp st(0); fstp st(0)", cat({fld_b, fld_a, {0xDB, 0xE9, 0xDD, 0xD8, 0xDD, 0xD8}})},
      {"movsd xmm0, a; ucomisd xmm0, b", cat({{0xF2, 0x0F, 0x10}, mem_abs(0, kCmpA), {0x66, 0x0F, 0x2E}, mem_abs(0, kCmpB)})},
      {"movss xmm1, a; comiss xmm1, b",
       cat({{0xF3, 0x0F, 0x10}, mem_abs(1, kCmpA + 0x10), {0x0F, 0x2F}, mem_abs(1, kCmpA + 0x14)})},
  };
}

InstructionForm compare_form(std::string name, std::vector<uint8_t> bytes, int materialize_calls = -1) {
  InstructionForm f{std::move(name), std::move(bytes), 0, compare_operands, false};
  f.inline_conditions = materialize_calls >= 0;
  f.materialize_calls = materialize_calls < 0 ? 0 : size_t(materialize_calls);
  return f;
}

std::vector<InstructionForm> compare_flag_forms() {
  const std::vector<FloatCompare> compares = float_compares();
  const FloatCompare& x87 = compares[0];
  const FloatCompare& sse = compares[2];
  std::vector<InstructionForm> out;
  // Read at once: every condition inline, PUSHFD without materialize_flags.
  for (const FloatCompare& c : compares) out.push_back(compare_form(c.name, c.bytes, 0));
  // Each condition as a branch: the fall-through block takes the flags over, the join after it
  // has two entries and reads them from the context.
  for (const FloatCompare* c : {&x87, &sse}) {
    for (uint8_t cc = 0; cc < 16; ++cc) {
      InstructionForm f = compare_form(c->name + "; j" + std::to_string(cc) + " over lea",
                                       cat({c->bytes, {uint8_t(0x70 + cc), 0x03, 0x8D, 0x40, 0x01}}));
      const uint32_t branch_end = uint32_t(c->bytes.size() + 2);
      f.block_starts = {0, branch_end, branch_end + 3};
      out.push_back(std::move(f));
    }
  }
  // REP STOSB's service stores the addition's record in the context (SETB reads it inline after):
  // the compare's word must replace it there for the join.
  const auto stos = cat({{0xFC, 0xBF}, le32(kDiffData + 0x50), {0x01}, reg_reg(EDX, ECX), {0xB9}, le32(40),
                         {0xF3, 0xAA, 0x0F, 0x92, 0xC2}});
  InstructionForm after_record = compare_form("cld; mov edi, m; add ecx, edx; mov ecx, 40; rep stosb; setb dl; " +
                                                  sse.name + "; jb over lea",
                                              cat({stos, sse.bytes, {0x72, 0x03, 0x8D, 0x40, 0x01}}));
  const uint32_t branch_end = uint32_t(stos.size() + sse.bytes.size() + 2);
  after_record.block_starts = {0, branch_end, branch_end + 3};
  out.push_back(std::move(after_record));
  const auto fucomi = cat({fld_m64(kCmpA), fld_m64(kCmpB), {0xDB, 0xE9}});
  // One reader of each kind in the block; those that make EFLAGS current take the compare's word.
  out.push_back(compare_form(sse.name + "; cmovbe ecx, edx", cat({sse.bytes, {0x0F, 0x46}, reg_reg(ECX, EDX)}), 0));
  out.push_back(compare_form(x87.name + "; cmovp ecx, edx", cat({x87.bytes, {0x0F, 0x4A}, reg_reg(ECX, EDX)}), 0));
  out.push_back(compare_form("fld a; fld b; fucomi st(1); fcmovu st(0), st(1); fstp m64; fstp st(0)",
                             cat({fucomi, {0xDA, 0xD9, 0xDD}, mem_abs(3, 0x40), {0xDD, 0xD8}}), 0));
  out.push_back(compare_form("fld a; fld b; fucomi st(1); fcmovnb st(0), st(1); fstp m64; fstp st(0)",
                             cat({fucomi, {0xDB, 0xC1, 0xDD}, mem_abs(3, 0x40), {0xDD, 0xD8}}), 0));
  out.push_back(compare_form(sse.name + "; lahf", cat({sse.bytes, {0x9F}}), 0));
  out.push_back(compare_form(x87.name + "; pushfd; pop ecx", cat({x87.bytes, {0x9C, 0x59}}), 0));
  out.push_back(compare_form(sse.name + "; adc ecx, edx", cat({sse.bytes, {0x11}, reg_reg(EDX, ECX)}), 0));
  out.push_back(compare_form(x87.name + "; sbb ecx, ecx", cat({x87.bytes, {0x19}, reg_reg(ECX, ECX)}), 0));
  out.push_back(compare_form(compares[3].name + "; cmc", cat({compares[3].bytes, {0xF5}}), 0));
  // INC keeps the compare's CF under a record of its own.
  out.push_back(compare_form(x87.name + "; inc ecx", cat({x87.bytes, {0x41}}), 1));
  // Flags overwritten before any read.
  out.push_back(compare_form(sse.name + "; add ecx, edx", cat({sse.bytes, {0x01}, reg_reg(EDX, ECX)}), 1));
  out.push_back(compare_form(compares[1].name + "; " + sse.name + " /* the second compare counts */",
                             cat({compares[1].bytes, sse.bytes}), 0));
  // The compared register changes under a runtime service before the flags are read.
  out.push_back(compare_form("fld a; fld b; fucomi st(1); fsin; fstp st(0); fstp st(0)", cat({fucomi, {0xD9, 0xFE, 0xDD, 0xD8, 0xDD, 0xD8}})));
  return out;
}

// The helper reads the caller's flags, then returns with those of its own compare.
std::vector<uint8_t> compare_helper() {
  return cat({{0x0F, 0x92}, mem_abs(0, 0x3C), {0x0F, 0x9A}, mem_abs(0, 0x3D), {0x0F, 0x97}, mem_abs(0, 0x3E),
              {0xF2, 0x0F, 0x10}, mem_abs(1, kCmpB), {0x66, 0x0F, 0x2F}, mem_abs(1, kCmpA), {0xC3}});
}

// A compare, then a CALL of the helper placed after the forms; and an addition whose record the
// helper reads from the context before its compare replaces it there.
std::vector<InstructionForm> compare_call_forms(uint32_t spacing) {
  const std::vector<FloatCompare> compares = float_compares();
  const std::vector<FloatCompare> callers = {compares[0], compares[2], {"add ecx, edx", cat({{0x01}, reg_reg(EDX, ECX)})}};
  const uint32_t helper_va = differential_helper_va(callers.size(), spacing);
  std::vector<InstructionForm> out;
  for (const FloatCompare& c : callers) {
    const uint32_t call_end = kTextVa + uint32_t(out.size()) * spacing + uint32_t(c.bytes.size()) + 5;
    out.push_back(compare_form(c.name + "; call helper", cat({c.bytes, {0xE8}, le32(helper_va - call_end)})));
  }
  return out;
}

class X87Differential : public ::testing::TestWithParam<cg::Arch> {};

TEST_P(X87Differential, LoadsAndStoresOfEveryRealFormatMatchTheReferenceCpu) {
  run_x87_differential(GetParam(), load_store_forms());
}

TEST_P(X87Differential, IntegerStoresRoundByControlWordAsTheReferenceCpu) {
  run_x87_differential(GetParam(), integer_store_forms());
}

TEST_P(X87Differential, ArithmeticInEveryFormMatchesTheReferenceCpu) {
  run_x87_differential(GetParam(), arithmetic_forms(), 64);
}

TEST_P(X87Differential, NaNsMadeOrPassedByArithmeticHaveTheReferenceCpusBits) {
  run_x87_differential(GetParam(), nan_making_forms(), 48);
}

TEST_P(X87Differential, ComparesToStatusWordAndFlagsMatchTheReferenceCpu) {
  run_x87_differential(GetParam(), compare_forms());
}

TEST_P(X87Differential, CompareFlagsReachEveryReaderAsOnTheReferenceCpu) {
  run_differential(GetParam(), compare_flag_forms());
  DifferentialOptions calls;
  calls.helper = compare_helper();
  run_differential(GetParam(), compare_call_forms(calls.form_spacing), calls);
}

TEST_P(X87Differential, StatusWordThroughSahfMatchesTheReferenceCpu) {
  // SAHF belongs to the EFLAGS family; this runs once that family lifts it.
  SnippetProgram probe{{{kTextVa, {0x9E, 0xF4}, {}}}, {}, {}, {}};
  auto lifted = lift_snippets(probe, GetParam());
  ASSERT_TRUE(lifted.ok()) << lifted.error();
  if (lifted->compiled.front().unsupported_count != 0) GTEST_SKIP() << "SAHF is not lifted yet";
  run_x87_differential(GetParam(), sahf_forms());
}

TEST_P(X87Differential, FninitMatchesTheReferenceCpu) { run_x87_differential(GetParam(), init_forms(), 8); }

INSTANTIATE_TEST_SUITE_P(Hosts, X87Differential, ::testing::ValuesIn(runnable_arches()),
                         [](const auto& info) { return std::string(arch_name(info.param)); });

}  // namespace
}  // namespace kavrin::test
