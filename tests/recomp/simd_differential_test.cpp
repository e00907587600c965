// The MMX and SSE instructions against the reference CPU on both hosts. Each case loads the
// eight XMM and MMX registers and MXCSR 0x1F80 in the reference by running real instructions;
// the lifted code finds them in the context. Registers, flags and the data window are compared
// after the form; float lanes compare NaN as "is NaN". Inputs where ours is documented to differ
// from the hardware (conversions of NaN or of values at or above 2^31) are not generated here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "core/eflags.h"
#include "tests/recomp/differential.h"
#include "tests/recomp/lift_harness.h"

namespace kavrin::test {
namespace {

using namespace enc;

// Runs MMX and SSE snippets on the reference CPU and as lifted code, and compares registers,
// selected flags and the data window. The tables of forms are built first; run_simd_differential
// then places the forms at fixed distances in one program and draws random cases for them. The
// reference runs a case at once, between a prologue and an epilogue that move the SIMD state
// through scratch memory. The lifted run is queued with the reference's result, and the whole
// batch runs at the end. A form's lane kind steers both how its inputs are drawn and how strictly
// its results are compared.
constexpr uint32_t kFormSpacing = 0x40;
// The scratch page holds the prologue at offset 0, the epilogue at 0x400, the state to load at
// 0x800 and the state read back at 0x900. These areas must not overlap, and code under test should
// stay out of them.
constexpr uint32_t kScratch = kDiffScratch;
constexpr uint32_t kInit = kScratch + 0x800;  // XMM0..7, MM0..7, MXCSR
constexpr uint32_t kOut = kScratch + 0x900;   // the same after the form
// XMM registers at offset 0, MMX registers at 128 and MXCSR at 192, 196 bytes in all. The
// prologue, the epilogue and Reference::run rely on the same offsets, and the block has to fit in
// the 0x100 bytes between kInit and kOut.
constexpr uint32_t kStateSize = 128 + 64 + 4;
// Offset of the default absolute memory operand in the data window. Setups write here to control
// what a form reads from memory.
constexpr uint32_t kMem = 0x20;

// Decides which random values fill the registers and memory, and whether two different NaNs count
// as equal afterwards.
enum class Lanes : uint8_t { Int, F32, F64 };

// Serves as the input of a case and as the reference's result, so the two can be compared field by
// field.
struct SimdCase {
  CpuState cpu;
  uint8_t xmm[8][16] = {};
  uint64_t mmx[8] = {};
  // The processor's reset value: all exceptions masked, rounding to nearest, no flushing of
  // denormals.
  uint32_t mxcsr = 0x1F80;
};

struct SimdForm {
  std::string name;
  std::vector<uint8_t> bytes;
  Lanes lanes = Lanes::Int;
  // Runs after the random fill and may overwrite any of it; may be empty.
  std::function<void(Rng&, SimdCase&)> setup;
  // These are the bits to check, the opposite sense of an undefined-flags mask: the default 0
  // checks no flags at all.
  uint32_t flags = 0;  // EFLAGS bits compared
  bool compare_mxcsr = false;
  bool exact_nan = false;  // float lanes compared bit for bit, NaNs too
};

// --- Values ----------------------------------------------------------------------------------------

float random_float(Rng& rng) {
  // Besides zeros, infinities and NaNs, the list has halves that round to even, denormals (1e-40f)
  // and a value close to the largest float (3e38f), which overflows easily.
  static const float kEdges[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.5f, -2.5f, 3.5f, 4.0f, 0.25f,
                                 std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                 1e-40f, -1e-40f, 3e38f, 1e-30f, 16777217.0f, 0.1f};
  if (rng.chance(30)) return kEdges[rng.below(sizeof kEdges / sizeof kEdges[0])];
  // Keeping 23 random bits over 2^23 gives a mantissa from 1 up to but not including 2, exact in a
  // float. The scale below runs from 2^-30 to 2^29, so these values are normal numbers and the
  // special ones come from the table.
  const float mantissa = 1.0f + float(rng.u32() >> 9) / 8388608.0f;
  return (rng.chance(50) ? -1 : 1) * std::ldexp(mantissa, int(rng.below(60)) - 30);
}

// The double counterpart of random_float. Some of its edges matter when narrowing to float: 1e300
// overflows, 1e-310 vanishes to zero, and 3.4028235677973366e38 lies just above the largest float,
// at the rounding edge to infinity.
double random_f64(Rng& rng) {
  static const double kEdges[] = {0.0, -0.0, 1.0, -1.0, 0.5, 2.5, -2.5, 3.5, 4.0, 1e300, -1e300, 1e-310,
                                  std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), 0.1, 3.4028235677973366e38};
  if (rng.chance(30)) return kEdges[rng.below(sizeof kEdges / sizeof kEdges[0])];
  // Two 32-bit draws fill the mantissa, the second supplying bits below the first, so the low bits
  // of the double vary too.
  const double mantissa = 1.0 + double(rng.u32()) / 4294967296.0 + double(rng.u32()) / 18446744073709551616.0;
  return (rng.chance(50) ? -1 : 1) * std::ldexp(mantissa, int(rng.below(80)) - 40);
}

// Fills n bytes with values of the lane kind. The step is 8 bytes for doubles and 4 otherwise.
// Four bytes left over in a double fill take the integer branch, and a tail shorter than four
// bytes stays untouched. The copies go through memcpy, so p needs no alignment.
void fill(Rng& rng, uint8_t* p, size_t n, Lanes lanes) {
  for (size_t i = 0; i + 4 <= n; i += lanes == Lanes::F64 ? 8 : 4) {
    if (lanes == Lanes::F32) {
      const float f = random_float(rng);
      std::memcpy(p + i, &f, 4);
    } else if (lanes == Lanes::F64 && i + 8 <= n) {
      const double d = random_f64(rng);
      std::memcpy(p + i, &d, 8);
    } else {
      const uint32_t v = rng.interesting();
      std::memcpy(p + i, &v, 4);
    }
  }
}

// Draws a complete starting state. Setups run later and rely on the registers and memory already
// being filled.
SimdCase random_case(Rng& rng, Lanes lanes) {
  SimdCase c;
  for (uint32_t i = 0; i < 8; ++i) c.cpu.gpr[i] = rng.interesting();
  // Must follow the loop above, which also put a random value into ESP.
  c.cpu.gpr[kEsp] = kDiffStack;
  // Random status flags, with bit 1 set because it reads as one on the CPU.
  c.cpu.eflags = (rng.u32() & flag::kAll) | 0x2;
  fill(rng, c.cpu.data.data(), c.cpu.data.size(), lanes);
  for (auto& x : c.xmm) fill(rng, x, 16, lanes);
  // The MMX registers get integers whatever the lane kind, since the MMX forms here are integer or
  // plain moves and are compared bit for bit.
  for (auto& m : c.mmx) fill(rng, reinterpret_cast<uint8_t*>(&m), 8, Lanes::Int);
  // Equal lanes in the first registers (MIN/MAX and compares of equal values and signed zeros).
  if (rng.chance(20)) std::memcpy(c.xmm[2], c.xmm[1], 16);
  // Copies XMM2 into the memory operand. It comes after the line above, so in some cases XMM1,
  // XMM2 and memory all hold the same value.
  if (rng.chance(10)) std::memcpy(c.cpu.data.data() + kMem, c.xmm[2], 16);
  return c;
}

// --- The reference -----------------------------------------------------------------------------

// The reference CPU loads a case's XMM and MMX registers and MXCSR through a prologue at the
// scratch page and stores them back through an epilogue.
class Reference {
 public:
  // Writes both helper snippets once; later runs only change the data they load. If the CPU could
  // not be set up, the constructor returns early with no code written, so ok() has to be checked
  // before run().
  explicit Reference(uint32_t code_size) : cpu_(code_size) {
    if (!cpu_.ok()) return;
    // Prologue: FNINIT, LDMXCSR, MOVUPS xmm_i, MOVQ mm_i.
    std::vector<uint8_t> p = cat({{0xDB, 0xE3, 0x0F, 0xAE, 0x15}, le32(kInit + 192)});
    // ModRM with mod 0 and rm 5 is a bare 32-bit address, so the prologue needs no general
    // register.
    for (uint8_t i = 0; i < 8; ++i) p = cat({p, {0x0F, 0x10, modrm(0, i, 5)}, le32(kInit + 16 * i)});
    for (uint8_t i = 0; i < 8; ++i) p = cat({p, {0x0F, 0x6F, modrm(0, i, 5)}, le32(kInit + 128 + 8 * i)});
    cpu_.write(kScratch, p);
    // The address just past the last instruction, where run() tells the CPU to stop.
    prologue_end_ = kScratch + uint32_t(p.size());
    // Epilogue: the same stored back, STMXCSR.
    std::vector<uint8_t> e = cat({{0x0F, 0xAE, 0x1D}, le32(kOut + 192)});
    // The store encodings of the prologue's loads (0F 11 for 0F 10, 0F 7F for 0F 6F), writing to
    // kOut so that the input block stays intact.
    for (uint8_t i = 0; i < 8; ++i) e = cat({e, {0x0F, 0x11, modrm(0, i, 5)}, le32(kOut + 16 * i)});
    for (uint8_t i = 0; i < 8; ++i) e = cat({e, {0x0F, 0x7F, modrm(0, i, 5)}, le32(kOut + 128 + 8 * i)});
    cpu_.write(kEpilogue, e);
    epilogue_end_ = kEpilogue + uint32_t(e.size());
  }
  bool ok() const { return cpu_.ok(); }
  void write_code(uint32_t va, const std::vector<uint8_t>& bytes) { cpu_.write(va, bytes); }

  // Runs one case in three stages: load the SIMD state, run the form, save the SIMD state. False
  // means that a stage did not reach its end address, and then out must not be used.
  bool run(uint32_t va, uint32_t length, const SimdCase& in, SimdCase& out) {
    uint8_t state[kStateSize];
    std::memcpy(state, in.xmm, 128);
    std::memcpy(state + 128, in.mmx, 64);
    std::memcpy(state + 192, &in.mxcsr, 4);
    cpu_.write(kInit, state, sizeof state);
    if (!cpu_.run(kScratch, prologue_end_)) return false;
    // Loaded after the prologue, so that the form starts with the registers, flags and memory of
    // the case.
    cpu_.load(in.cpu);
    if (!cpu_.run(va, va + length)) return false;
    // Starts from the input, so anything that store() does not write keeps its input value.
    out.cpu = in.cpu;
    // Has to happen before the epilogue runs, so that the state taken is the one the form left.
    cpu_.store(out.cpu);
    if (!cpu_.run(kEpilogue, epilogue_end_)) return false;
    cpu_.read(kOut, state, sizeof state);
    std::memcpy(out.xmm, state, 128);
    std::memcpy(out.mmx, state + 128, 64);
    std::memcpy(&out.mxcsr, state + 192, 4);
    return true;
  }

 private:
  // The prologue takes 121 bytes (2 + 7 for FNINIT and LDMXCSR, then sixteen loads of 7), well
  // short of this offset.
  static constexpr uint32_t kEpilogue = kScratch + 0x400;
  ReferenceCpu cpu_;
  uint32_t prologue_end_ = 0, epilogue_end_ = 0;
};

// Equal bits, or NaN on both sides at the width the form computes in.
bool same_lanes(const uint8_t* a, const uint8_t* b, size_t n, Lanes lanes) {
  // Works in steps of 8 bytes, so n must be a multiple of 8.
  for (size_t i = 0; i < n; i += 8) {
    // Identical bits settle most blocks, NaNs included. Integer lanes accept nothing else.
    if (std::memcmp(a + i, b + i, 8) == 0) continue;
    if (lanes == Lanes::Int) return false;
    double x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    // Both float kinds try the double view first and then the two float halves, because a form's
    // result can differ in width from its inputs: CVTSS2SD is listed under F32 but leaves a
    // double, and CVTSD2SS the reverse.
    if (std::isnan(x) && std::isnan(y)) continue;
    for (size_t k = i; k < i + 8; k += 4) {
      float f, g;
      std::memcpy(&f, a + k, 4);
      std::memcpy(&g, b + k, 4);
      // Each half must match by itself: equal bits, or NaN on both sides. Comparing bits also
      // keeps +0 and -0 apart.
      if (std::memcmp(a + k, b + k, 4) != 0 && !(std::isnan(f) && std::isnan(g))) return false;
    }
  }
  return true;
}

// Prints the highest byte first, so a little-endian register reads as one number: the bytes 01 00
// 00 00 come out as 00000001.
std::string hex_bytes(const uint8_t* p, size_t n) {
  std::ostringstream os;
  os << std::hex;
  for (size_t i = n; i-- > 0;) os << (p[i] < 16 ? "0" : "") << int(p[i]);
  return os.str();
}

// What differs between a lifted run of `form` from `input` and the reference's `want`.
std::string compare_simd_run(const SimdForm& form, const SimdCase& input, const SimdCase& want,
                             const harness::GuestResult& r) {
  // Works on a copy, because the next call changes the context: it turns a pending flag record
  // into real EFLAGS bits, which the comparison below needs.
  GuestContext ctx = r.context;
  materialize_eflags(ctx);
  std::ostringstream why;
  why << std::hex;
  // A form that asks for exact NaNs is compared like integers, in the registers and in the data
  // window.
  const Lanes lanes = form.exact_nan ? Lanes::Int : form.lanes;
  // The lifted function ends in HLT, so any other exit reason means that it did not run to its
  // end.
  if (ctx.exit_reason != static_cast<uint32_t>(ExitReason::Halt)) why << " exit reason " << ctx.exit_reason << ";";
  for (int x = 0; x < 8; ++x) {
    if (!same_lanes(ctx.xmm[x], want.xmm[x], 16, lanes)) {
      why << " xmm" << x << " " << hex_bytes(ctx.xmm[x], 16) << " != " << hex_bytes(want.xmm[x], 16) << " (was "
          << hex_bytes(input.xmm[x], 16) << ");";
    }
  }
  for (int m = 0; m < 8; ++m) {
    if (ctx.mmx[m] != want.mmx[m]) why << " mm" << m << " " << ctx.mmx[m] << " != " << want.mmx[m] << ";";
  }
  for (int g = 0; g < 8; ++g) {
    if (ctx.gpr[g] != want.cpu.gpr[g]) why << " gpr" << g << " " << ctx.gpr[g] << " != " << want.cpu.gpr[g] << ";";
  }
  // XOR leaves the differing bits, and the form's flags pick out those that matter.
  if (((ctx.eflags ^ want.cpu.eflags) & form.flags) != 0) why << " eflags " << ctx.eflags << " != " << want.cpu.eflags << ";";
  if (form.compare_mxcsr && ctx.mxcsr != want.mxcsr) why << " mxcsr " << ctx.mxcsr << " != " << want.mxcsr << ";";
  // A case is expected to watch exactly one block, the data window, and the size check guards the
  // index below.
  if (r.memory.size() != 1) {
    why << " missing memory;";
  } else if (!same_lanes(r.memory[0].bytes.data(), want.cpu.data.data(), kDiffDataSize, lanes)) {
    why << " data window differs;";
  }
  // An empty string means that the runs agree. The checks above do not stop at the first
  // difference, so a failure lists all that were found.
  return why.str();
}

// Must be called from a test body, since the ASSERT macros return from this function on failure. A
// failed assertion ends it before the queued lifted runs start.
void run_simd_differential(cg::Arch arch, const std::vector<SimdForm>& forms, uint32_t cases_per_form = 48) {
  SnippetProgram program;
  std::vector<std::string> names;
  for (size_t i = 0; i < forms.size(); ++i) {
    // HLT ends the lifted copy alone. The reference receives the bare bytes and stops by address
    // instead.
    program.functions.push_back({kTextVa + uint32_t(i) * kFormSpacing, cat({forms[i].bytes, {0xF4}}), {}});
    names.push_back(forms[i].name);
    // Strictly less, because the HLT needs a byte too: 63 bytes of code plus HLT exactly fill the
    // 0x40 spacing.
    ASSERT_LT(forms[i].bytes.size(), kFormSpacing) << forms[i].name;
  }
  Reference reference(uint32_t(forms.size()) * kFormSpacing);
  ASSERT_TRUE(reference.ok());
  // Uses the same addresses as the lifted program, so one va serves both sides.
  for (size_t i = 0; i < forms.size(); ++i) reference.write_code(program.functions[i].va, forms[i].bytes);

  DifferentialBatch batch(std::move(names));
  for (size_t f = 0; f < forms.size(); ++f) {
    const SimdForm& form = forms[f];
    // The seed depends on the form's position and the length of its name, so a form sees the same
    // inputs on each host and in each run. Moving a form within its table changes its inputs.
    Rng rng(0x73696d64ull * 1000003 + f * 7919 + form.name.size());
    for (uint32_t k = 0; k < cases_per_form; ++k) {
      SimdCase input = random_case(rng, form.lanes), want;
      // The setup draws from the same generator, after the random fill, so its values win.
      if (form.setup) form.setup(rng, input);
      const uint32_t va = program.functions[f].va;
      ASSERT_TRUE(reference.run(va, uint32_t(form.bytes.size()), input, want))
          << form.name << ": the reference CPU stopped on case " << k;
      harness::GuestCase c = cpu_case(va, input.cpu);
      // cpu_case is given the integer state; the SIMD registers and MXCSR are added here.
      std::memcpy(c.context.xmm, input.xmm, 128);
      std::memcpy(c.context.mmx, input.mmx, 64);
      c.context.mxcsr = input.mxcsr;
      auto describe = [input] {
        std::ostringstream os;
        os << "data@20 " << hex_bytes(input.cpu.data.data() + kMem, 16) << " eax " << std::hex << input.cpu.gpr[0];
        return os.str();
      };
      // The checker runs later, inside batch.run. It holds input and want by value because they
      // end with this iteration. The form is held by reference, which is valid as long as forms
      // outlives the batch.
      batch.add(
          f, std::move(c), [&form, input, want](const harness::GuestResult& r) { return compare_simd_run(form, input, want, r); },
          describe);
    }
  }
  batch.run(arch, program);
}

// --- Forms -------------------------------------------------------------------------------------

std::vector<uint8_t> op(std::initializer_list<uint8_t> opcode, std::vector<uint8_t> operands,
                        std::initializer_list<uint8_t> tail = {}) {
  // The tail holds immediate bytes, which x86 places after the ModRM byte and its displacement.
  return cat({std::vector<uint8_t>(opcode), operands, std::vector<uint8_t>(tail)});
}

// Collects a table. The defaults of add() suit integer data: exact comparison, no setup and no
// flags checked. Rarer options, such as compare_mxcsr, are set on the stored form afterwards.
struct FormList {
  std::vector<SimdForm> forms;
  void add(std::string name, std::vector<uint8_t> bytes, Lanes lanes = Lanes::Int,
           std::function<void(Rng&, SimdCase&)> setup = nullptr, uint32_t flags = 0) {
    SimdForm f;
    f.name = std::move(name);
    f.bytes = std::move(bytes);
    f.lanes = lanes;
    f.setup = std::move(setup);
    f.flags = flags;
    forms.push_back(std::move(f));
  }
};

// Moves are compared as integers even where the instruction is a float one, since a move must
// carry every bit over, NaN payloads included.
std::vector<SimdForm> move_forms() {
  FormList l;
  l.add("movaps xmm1, xmm2", op({0x0F, 0x28}, reg_reg(1, 2)));
  // Offset 0x23 is not a multiple of 16. The form expects MOVAPS to complete at such an address,
  // on the reference as well as in the lifted code.
  l.add("movaps xmm1, [unaligned]", op({0x0F, 0x28}, mem_abs(1, 0x23)));
  l.add("movaps [unaligned], xmm3", op({0x0F, 0x29}, mem_abs(3, 0x23)));
  l.add("movups xmm0, [ebx+esi*4+8]", op({0x0F, 0x10}, mem_sib(0)), Lanes::Int, [](Rng& r, SimdCase& c) { sib_setup(r, c.cpu); });
  l.add("movups [m], xmm5", op({0x0F, 0x11}, mem_abs(5)));
  l.add("movdqa xmm1, xmm7", op({0x66, 0x0F, 0x6F}, reg_reg(1, 7)));
  l.add("movdqa [m], xmm2", op({0x66, 0x0F, 0x7F}, mem_abs(2)));
  l.add("movdqu xmm4, [m]", op({0xF3, 0x0F, 0x6F}, mem_abs(4, 0x21)));
  l.add("movdqu [m], xmm4", op({0xF3, 0x0F, 0x7F}, mem_abs(4, 0x22)));
  l.add("movss xmm1, xmm2 /* keeps bits 32..127 */", op({0xF3, 0x0F, 0x10}, reg_reg(1, 2)));
  l.add("movss xmm1, m32 /* clears them */", op({0xF3, 0x0F, 0x10}, mem_abs(1)));
  l.add("movss m32, xmm1", op({0xF3, 0x0F, 0x11}, mem_abs(1)));
  l.add("movsd xmm1, xmm2", op({0xF2, 0x0F, 0x10}, reg_reg(1, 2)));
  l.add("movsd xmm0, m64", op({0xF2, 0x0F, 0x10}, mem_abs(0)));
  l.add("movsd m64, xmm6", op({0xF2, 0x0F, 0x11}, mem_abs(6)));
  l.add("movd xmm0, eax", op({0x66, 0x0F, 0x6E}, reg_reg(0, EAX)));
  l.add("movd xmm3, m32", op({0x66, 0x0F, 0x6E}, mem_abs(3)));
  l.add("movd ecx, xmm2", op({0x66, 0x0F, 0x7E}, reg_reg(2, ECX)));
  l.add("movd m32, xmm2", op({0x66, 0x0F, 0x7E}, mem_abs(2)));
  l.add("movd mm0, eax", op({0x0F, 0x6E}, reg_reg(0, EAX)));
  l.add("movd mm5, m32", op({0x0F, 0x6E}, mem_abs(5)));
  l.add("movd edx, mm3", op({0x0F, 0x7E}, reg_reg(3, EDX)));
  l.add("movd m32, mm1", op({0x0F, 0x7E}, mem_abs(1)));
  l.add("movq xmm0, xmm1 /* clears the high half */", op({0xF3, 0x0F, 0x7E}, reg_reg(0, 1)));
  l.add("movq xmm2, m64", op({0xF3, 0x0F, 0x7E}, mem_abs(2)));
  l.add("movq m64, xmm3", op({0x66, 0x0F, 0xD6}, mem_abs(3)));
  // In the store encoding the destination is the rm operand, so the register numbers appear in the
  // opposite order to the name.
  l.add("movq xmm4, xmm5 (store encoding)", op({0x66, 0x0F, 0xD6}, reg_reg(5, 4)));
  l.add("movq mm0, mm1", op({0x0F, 0x6F}, reg_reg(0, 1)));
  l.add("movq mm2, m64", op({0x0F, 0x6F}, mem_abs(2)));
  l.add("movq m64, mm3", op({0x0F, 0x7F}, mem_abs(3)));
  l.add("movq mm6, mm7 (store encoding)", op({0x0F, 0x7F}, reg_reg(7, 6)));
  l.add("movlps xmm1, m64", op({0x0F, 0x12}, mem_abs(1)));
  l.add("movlps m64, xmm1", op({0x0F, 0x13}, mem_abs(1)));
  l.add("movhps xmm1, m64", op({0x0F, 0x16}, mem_abs(1)));
  l.add("movhps m64, xmm2", op({0x0F, 0x17}, mem_abs(2)));
  // 0F 12 means MOVHLPS with a register operand and MOVLPS with a memory one; 0F 16 is split
  // between MOVLHPS and MOVHPS in the same way. The lifter has to look at the ModRM mode to tell
  // them apart.
  l.add("movhlps xmm0, xmm1", op({0x0F, 0x12}, reg_reg(0, 1)));
  l.add("movhlps xmm0, xmm0", op({0x0F, 0x12}, reg_reg(0, 0)));
  l.add("movlhps xmm3, xmm4", op({0x0F, 0x16}, reg_reg(3, 4)));
  l.add("emms /* registers unchanged */", {0x0F, 0x77});
  l.add("ldmxcsr m32; stmxcsr m32", cat({op({0x0F, 0xAE}, mem_abs(2)), op({0x0F, 0xAE}, mem_abs(3, 0x40))}), Lanes::Int,
        [](Rng& r, SimdCase& c) {
          // The mask leaves out bits 6, 7 and 15, which keep their values from 0x1F80, so
          // denormals-are-zero and flush-to-zero stay off. Rounding mode, sticky flags and most
          // exception masks vary.
          const uint32_t v = 0x1F80 ^ (r.u32() & 0x7F3F);  // defined bits only
          std::memcpy(&c.cpu.data[kMem], &v, 4);
        });
  // Applies to the form added just above, so nothing may be added between the two statements.
  l.forms.back().compare_mxcsr = true;
  return l.forms;
}

// Opcodes of the float arithmetic family (0F xx).
constexpr std::pair<const char*, uint8_t> kFloatOps[] = {{"add", 0x58}, {"mul", 0x59}, {"sub", 0x5C},
                                                         {"min", 0x5D}, {"div", 0x5E}, {"max", 0x5F}};

// Covers arithmetic, square roots and reciprocal estimates. NaN results are compared loosely here;
// the exact bits are the business of nan_making_forms.
std::vector<SimdForm> float_forms() {
  FormList l;
  auto sib = [](Rng& r, SimdCase& c) { sib_setup(r, c.cpu); };
  // One opcode serves several types by prefix: none for packed floats, F3 for a scalar float, F2
  // for a scalar double.
  for (auto [name, code] : kFloatOps) {
    const std::string n = name;
    l.add(n + "ps xmm1, xmm2", op({0x0F, code}, reg_reg(1, 2)), Lanes::F32);
    l.add(n + "ps xmm0, xmm0", op({0x0F, code}, reg_reg(0, 0)), Lanes::F32);
    l.add(n + "ps xmm3, m128", op({0x0F, code}, mem_sib(3)), Lanes::F32, sib);
    l.add(n + "ss xmm1, xmm2", op({0xF3, 0x0F, code}, reg_reg(1, 2)), Lanes::F32);
    l.add(n + "ss xmm2, m32", op({0xF3, 0x0F, code}, mem_abs(2)), Lanes::F32);
    l.add(n + "sd xmm1, xmm2", op({0xF2, 0x0F, code}, reg_reg(1, 2)), Lanes::F64);
    l.add(n + "sd xmm2, m64", op({0xF2, 0x0F, code}, mem_abs(2)), Lanes::F64);
  }
  // Against a register known to hold zeros: signed zeros in XMM1 must still give the source.
  auto zeros = [](Rng& r, SimdCase& c) {
    // About 70 percent of the lanes of XMM1 become a zero of either sign, and the rest stay
    // general values.
    for (int i = 0; i < 4; ++i) {
      const float v = r.chance(70) ? (r.chance(50) ? -0.0f : 0.0f) : random_float(r);
      std::memcpy(&c.xmm[1][4 * i], &v, 4);
    }
  };
  // When both operands are zero, MIN and MAX return the second one. With -0 in XMM1 and +0 in XMM2
  // the result is +0, while a minimum that ordered zeros by sign would give -0. The leading XORPS
  // makes XMM2 known to be zero within the snippet itself.
  for (auto [name, code] : {std::pair<const char*, uint8_t>{"min", 0x5D}, {"max", 0x5F}}) {
    const std::string n = name;
    l.add("xorps xmm2, xmm2; " + n + "ps xmm1, xmm2", cat({op({0x0F, 0x57}, reg_reg(2, 2)), op({0x0F, code}, reg_reg(1, 2))}),
          Lanes::F32, zeros);
    l.add("xorps xmm2, xmm2; " + n + "ss xmm1, xmm2",
          cat({op({0x0F, 0x57}, reg_reg(2, 2)), op({0xF3, 0x0F, code}, reg_reg(1, 2))}), Lanes::F32, zeros);
  }
  auto positive = [](Rng& r, SimdCase& c) {
    // Mostly non-negative inputs; the rest give NaN.
    for (auto& x : c.xmm) {
      for (int i = 0; i < 4; ++i) {
        // Byte 3 of a little-endian float holds the sign in its top bit. For doubles the same loop
        // clears the sign through byte 7, and the change in byte 3 merely alters the mantissa.
        if (r.chance(85)) x[4 * i + 3] &= 0x7F;
      }
    }
    for (size_t i = 3; i < c.cpu.data.size(); i += 4) {
      if (r.chance(85)) c.cpu.data[i] &= 0x7F;
    }
  };
  l.add("sqrtps xmm1, xmm2", op({0x0F, 0x51}, reg_reg(1, 2)), Lanes::F32, positive);
  l.add("sqrtps xmm1, m128", op({0x0F, 0x51}, mem_abs(1)), Lanes::F32, positive);
  l.add("sqrtss xmm1, xmm2", op({0xF3, 0x0F, 0x51}, reg_reg(1, 2)), Lanes::F32, positive);
  l.add("sqrtss xmm1, m32", op({0xF3, 0x0F, 0x51}, mem_abs(1)), Lanes::F32, positive);
  l.add("sqrtsd xmm1, xmm2", op({0xF2, 0x0F, 0x51}, reg_reg(1, 2)), Lanes::F64, positive);
  l.add("sqrtsd xmm1, m64", op({0xF2, 0x0F, 0x51}, mem_abs(1)), Lanes::F64, positive);
  // The reference computes these exactly, as ours does (the hardware estimates to 12 bits).
  l.add("rcpps xmm1, xmm2", op({0x0F, 0x53}, reg_reg(1, 2)), Lanes::F32);
  l.add("rcpps xmm1, m128", op({0x0F, 0x53}, mem_abs(1)), Lanes::F32);
  l.add("rcpss xmm1, xmm2", op({0xF3, 0x0F, 0x53}, reg_reg(1, 2)), Lanes::F32);
  l.add("rsqrtps xmm1, xmm2", op({0x0F, 0x52}, reg_reg(1, 2)), Lanes::F32, positive);
  l.add("rsqrtss xmm1, m32", op({0xF3, 0x0F, 0x52}, mem_abs(1)), Lanes::F32, positive);
  return l.forms;
}

// Operands that make NaNs (zeros, infinities, negatives under a square root) in XMM1, XMM2 and
// the memory operand, and in a quarter of the lanes a NaN (quiet or signalling, either sign, with
// a payload) in one of the three: every x86 gives its default NaN or that operand quieted. Two
// NaN operands are left out: the reference keeps the larger significand where the hardware's SSE
// keeps the first operand.
void nan_operands(Rng& r, SimdCase& c, Lanes lanes) {
  // The lane width sets both the step through the 16 bytes and the format of the values written.
  const size_t width = lanes == Lanes::F64 ? 8 : 4;
  // The three operands that the forms of nan_making_forms read: destination, register source and
  // memory source.
  uint8_t* places[3] = {c.xmm[1], c.xmm[2], c.cpu.data.data() + kMem};
  for (size_t at = 0; at < 16; at += width) {
    for (uint8_t* p : places) {
      static const double kValues[] = {0.0, -0.0, INFINITY, -INFINITY, -1.0, 2.5};
      // A fresh draw per operand and lane gives pairs such as 0 * infinity, infinity - infinity
      // and 0 / 0, which produce a NaN from operands that are not NaN.
      const double v = kValues[r.below(6)];
      const float f = float(v);
      if (width == 8) std::memcpy(p + at, &v, 8);
      else std::memcpy(p + at, &f, 4);
    }
    if (!r.chance(25)) continue;
    // Puts the NaN into one place only, which is what keeps two NaN operands from meeting in a
    // lane.
    uint8_t* p = places[r.below(3)] + at;
    const uint64_t sign = r.chance(50) ? 1 : 0, quiet = r.chance(50) ? 1 : 0;
    if (width == 8) {
      // Exponent bits all ones, the quiet bit at 51 and random payload bits from 16 to 47. The
      // final | 1 is needed for signalling NaNs: with a zero payload and no quiet bit, the pattern
      // would be infinity.
      const uint64_t n = sign << 63 | uint64_t{0x7FF} << 52 | quiet << 51 | (uint64_t(r.u32()) << 16) | 1;
      std::memcpy(p, &n, 8);
    } else {
      // The same layout for a float: the quiet bit is bit 22 and the payload lies below it. A
      // quiet, positive NaN with a zero draw is 0x7FC00001.
      const uint32_t n = uint32_t(sign << 31) | 0x7F800000u | uint32_t(quiet << 22) | (r.u32() & 0x3FFFFF) | 1;
      std::memcpy(p, &n, 4);
    }
  }
}

// Repeats the arithmetic, square root, estimate and narrowing or widening forms with operands
// chosen to yield NaNs, and requires the exact bits.
std::vector<SimdForm> nan_making_forms() {
  FormList l;
  auto single = [](Rng& r, SimdCase& c) { nan_operands(r, c, Lanes::F32); };
  auto dbl = [](Rng& r, SimdCase& c) { nan_operands(r, c, Lanes::F64); };
  for (auto [name, code] : kFloatOps) {
    const std::string n = name;
    if (n == "min" || n == "max") continue;  // they select an operand and make no NaN
    l.add(n + "ps xmm1, xmm2", op({0x0F, code}, reg_reg(1, 2)), Lanes::F32, single);
    l.add(n + "ps xmm1, m128", op({0x0F, code}, mem_abs(1)), Lanes::F32, single);
    l.add(n + "ss xmm1, xmm2", op({0xF3, 0x0F, code}, reg_reg(1, 2)), Lanes::F32, single);
    l.add(n + "ss xmm1, m32", op({0xF3, 0x0F, code}, mem_abs(1)), Lanes::F32, single);
    l.add(n + "sd xmm1, xmm2", op({0xF2, 0x0F, code}, reg_reg(1, 2)), Lanes::F64, dbl);
    l.add(n + "sd xmm1, m64", op({0xF2, 0x0F, code}, mem_abs(1)), Lanes::F64, dbl);
  }
  l.add("sqrtps xmm1, xmm2", op({0x0F, 0x51}, reg_reg(1, 2)), Lanes::F32, single);
  l.add("sqrtss xmm1, m32", op({0xF3, 0x0F, 0x51}, mem_abs(1)), Lanes::F32, single);
  l.add("sqrtsd xmm1, xmm2", op({0xF2, 0x0F, 0x51}, reg_reg(1, 2)), Lanes::F64, dbl);
  l.add("sqrtsd xmm1, m64", op({0xF2, 0x0F, 0x51}, mem_abs(1)), Lanes::F64, dbl);
  l.add("rsqrtps xmm1, xmm2", op({0x0F, 0x52}, reg_reg(1, 2)), Lanes::F32, single);
  l.add("rsqrtss xmm1, m32", op({0xF3, 0x0F, 0x52}, mem_abs(1)), Lanes::F32, single);
  l.add("rcpss xmm1, xmm2", op({0xF3, 0x0F, 0x53}, reg_reg(1, 2)), Lanes::F32, single);
  // Conversions of a NaN: the payload's top bits kept, quieted.
  l.add("cvtss2sd xmm1, xmm2", op({0xF3, 0x0F, 0x5A}, reg_reg(1, 2)), Lanes::F32, single);
  l.add("cvtsd2ss xmm1, m64", op({0xF2, 0x0F, 0x5A}, mem_abs(1)), Lanes::F64, dbl);
  // Runs after the table is complete, so that every form in it gets the exact comparison.
  for (SimdForm& f : l.forms) {
    f.name += " /* NaN bits */";
    f.exact_nan = true;
  }
  return l.forms;
}

// Bitwise operations do not depend on the lane type, so they use integer data and exact
// comparison.
std::vector<SimdForm> logic_forms() {
  FormList l;
  constexpr std::pair<const char*, uint8_t> kPs[] = {{"and", 0x54}, {"andn", 0x55}, {"or", 0x56}, {"xor", 0x57}};
  constexpr std::pair<const char*, uint8_t> kP[] = {{"pand", 0xDB}, {"pandn", 0xDF}, {"por", 0xEB}, {"pxor", 0xEF}};
  for (auto [name, code] : kPs) {
    l.add(std::string(name) + "ps xmm1, xmm2", op({0x0F, code}, reg_reg(1, 2)));
    l.add(std::string(name) + "ps xmm1, m128", op({0x0F, code}, mem_abs(1)));
    l.add(std::string(name) + "pd xmm3, xmm4", op({0x66, 0x0F, code}, reg_reg(3, 4)));
  }
  for (auto [name, code] : kP) {
    l.add(std::string(name) + " xmm1, xmm2", op({0x66, 0x0F, code}, reg_reg(1, 2)));
    l.add(std::string(name) + " xmm5, m128", op({0x66, 0x0F, code}, mem_abs(5, 0x24)));
    // Without the 66 prefix the same opcode works on the 8-byte MMX registers.
    l.add(std::string(name) + " mm1, mm2", op({0x0F, code}, reg_reg(1, 2)));
    l.add(std::string(name) + " mm3, m64", op({0x0F, code}, mem_abs(3)));
  }
  // An operation of a register with itself must give zero whatever the register held before.
  l.add("xorps xmm0, xmm0", op({0x0F, 0x57}, reg_reg(0, 0)));
  l.add("pxor mm0, mm0", op({0x0F, 0xEF}, reg_reg(0, 0)));
  return l.forms;
}

// Covers compares that leave a mask in a register and compares that set EFLAGS. The latter pass
// flag::kAll, as they write all six status flags.
std::vector<SimdForm> compare_forms() {
  FormList l;
  // The reference refuses predicates above 7 (the fixed-value tests cover them).
  for (uint8_t pred : {0, 1, 2, 3, 4, 5, 6, 7}) {
    std::ostringstream n;
    n << std::hex << "imm 0x" << int(pred);
    // A true lane is all ones, which reads as a NaN float, and a false lane is zero. The loose NaN
    // comparison therefore still tells the two apart.
    l.add("cmpps xmm1, xmm2, " + n.str(), op({0x0F, 0xC2}, reg_reg(1, 2), {pred}), Lanes::F32);
    l.add("cmpss xmm1, xmm2, " + n.str(), op({0xF3, 0x0F, 0xC2}, reg_reg(1, 2), {pred}), Lanes::F32);
  }
  l.add("cmpps xmm3, m128, 2", op({0x0F, 0xC2}, mem_abs(3), {2}), Lanes::F32);
  l.add("cmpss xmm3, m32, 5", op({0xF3, 0x0F, 0xC2}, mem_abs(3), {5}), Lanes::F32);
  // Predicate 4 is "not equal", so comparing a register with itself gives true just in the lanes
  // that hold a NaN.
  l.add("cmpps xmm0, xmm0, 4", op({0x0F, 0xC2}, reg_reg(0, 0), {4}), Lanes::F32);
  // ZF, PF and CF carry the outcome, with all three set when an operand is NaN. OF, SF and AF are
  // cleared, and checking all flags covers that too.
  l.add("comiss xmm1, xmm2", op({0x0F, 0x2F}, reg_reg(1, 2)), Lanes::F32, nullptr, flag::kAll);
  l.add("ucomiss xmm1, xmm2", op({0x0F, 0x2E}, reg_reg(1, 2)), Lanes::F32, nullptr, flag::kAll);
  l.add("ucomiss xmm1, m32", op({0x0F, 0x2E}, mem_abs(1)), Lanes::F32, nullptr, flag::kAll);
  l.add("comisd xmm1, xmm2", op({0x66, 0x0F, 0x2F}, reg_reg(1, 2)), Lanes::F64, nullptr, flag::kAll);
  l.add("ucomisd xmm1, m64", op({0x66, 0x0F, 0x2E}, mem_abs(1)), Lanes::F64, nullptr, flag::kAll);
  // A compare followed by conditions in the same block.
  l.add("ucomiss xmm1, xmm2; seta al; setp cl; setb dl",
        cat({op({0x0F, 0x2E}, reg_reg(1, 2)), {0x0F, 0x97, 0xC0, 0x0F, 0x9A, 0xC1, 0x0F, 0x92, 0xC2}}), Lanes::F32,
        nullptr, flag::kAll);
  // ADD leaves a flag record behind, and COMISD must replace it fully: none of ADD's flags may
  // show in the result.
  l.add("add eax, ebx; comisd xmm0, xmm1 /* replaces a pending record */",
        cat({{0x01, 0xD8}, op({0x66, 0x0F, 0x2F}, reg_reg(0, 1))}), Lanes::F64, nullptr, flag::kAll);
  return l.forms;
}

std::vector<SimdForm> shuffle_forms() {
  FormList l;
  // Each pair of bits picks a source lane: the low two pairs from XMM1, the high two from XMM2.
  // 0x1B is 00 01 10 11, so the result is xmm1[3], xmm1[2], xmm2[1], xmm2[0]. 0xE4 picks each lane
  // from its own position.
  for (uint8_t imm : {0x1B, 0x00, 0xE4, 0x4E, 0xB1, 0x93}) {
    std::ostringstream n;
    n << std::hex << "0x" << int(imm);
    l.add("shufps xmm1, xmm2, " + n.str(), op({0x0F, 0xC6}, reg_reg(1, 2), {imm}));
  }
  l.add("shufps xmm0, xmm0, 0x1b /* reverses */", op({0x0F, 0xC6}, reg_reg(0, 0), {0x1B}));
  l.add("shufps xmm3, m128, 0x72", op({0x0F, 0xC6}, mem_abs(3), {0x72}));
  l.add("unpcklps xmm1, xmm2", op({0x0F, 0x14}, reg_reg(1, 2)));
  // With one register as both operands, the destination is also the source, so lanes must be read
  // before they are overwritten.
  l.add("unpcklps xmm0, xmm0", op({0x0F, 0x14}, reg_reg(0, 0)));
  l.add("unpcklps xmm3, m128", op({0x0F, 0x14}, mem_abs(3)));
  l.add("unpckhps xmm1, xmm2", op({0x0F, 0x15}, reg_reg(1, 2)));
  l.add("unpckhps xmm4, xmm4", op({0x0F, 0x15}, reg_reg(4, 4)));
  l.add("unpckhps xmm3, m128", op({0x0F, 0x15}, mem_abs(3)));
  return l.forms;
}

// Adds, subtracts and shifts on both register files; as in the logic table, the 66 prefix selects
// XMM over MMX.
std::vector<SimdForm> packed_int_forms() {
  FormList l;
  constexpr std::pair<const char*, uint8_t> kAddSub[] = {{"paddb", 0xFC}, {"paddw", 0xFD}, {"paddd", 0xFE},
                                                         {"psubb", 0xF8}, {"psubw", 0xF9}, {"psubd", 0xFA}};
  for (auto [name, code] : kAddSub) {
    const std::string n = name;
    l.add(n + " mm1, mm2", op({0x0F, code}, reg_reg(1, 2)));
    l.add(n + " mm3, m64", op({0x0F, code}, mem_abs(3)));
    l.add(n + " xmm1, xmm2", op({0x66, 0x0F, code}, reg_reg(1, 2)));
    l.add(n + " xmm3, m128", op({0x66, 0x0F, code}, mem_abs(3, 0x26)));
    l.add(n + " xmm0, xmm0", op({0x66, 0x0F, code}, reg_reg(0, 0)));
  }
  // Counts: mostly small, around the lane widths, sometimes huge.
  auto count = [](Rng& r) -> uint64_t {
    switch (r.below(4)) {
      case 0: return r.below(70);
      // Gives 15 to 17, 31 to 33, 47 to 49 and 63 to 65, one step either side of the lane widths
      // and their multiples.
      case 1: return 15 + r.below(3) + 16 * r.below(4);
      // The upper half is random and the low half is below 8. The CPU reads all 64 bits of the
      // count, so such a count clears the lanes, or fills them with the sign, where code reading
      // just the low half would shift by a few bits.
      case 2: return uint64_t(r.u32()) << 32 | r.below(8);
      default: return r.below(256);
    }
  };
  auto counts = [count](Rng& r, SimdCase& c) {
    const uint64_t n = count(r);
    // Writes the low 8 bytes of XMM2, the part that holds the count. The upper half keeps its
    // random contents, which must have no influence.
    std::memcpy(c.xmm[2], &n, 8);
    c.mmx[2] = count(r);
    const uint64_t m = count(r);
    std::memcpy(&c.cpu.data[kMem], &m, 8);
  };
  constexpr std::pair<const char*, uint8_t> kShifts[] = {{"psrlw", 0xD1}, {"psrld", 0xD2}, {"psrlq", 0xD3},
                                                         {"psraw", 0xE1}, {"psrad", 0xE2}, {"psllw", 0xF1},
                                                         {"pslld", 0xF2}, {"psllq", 0xF3}};
  for (auto [name, code] : kShifts) {
    const std::string n = name;
    l.add(n + " xmm1, xmm2", op({0x66, 0x0F, code}, reg_reg(1, 2)), Lanes::Int, counts);
    l.add(n + " xmm1, m128 /* count from the first 8 bytes */", op({0x66, 0x0F, code}, mem_abs(1)), Lanes::Int, counts);
    l.add(n + " mm1, mm2", op({0x0F, code}, reg_reg(1, 2)), Lanes::Int, counts);
    l.add(n + " mm1, m64", op({0x0F, code}, mem_abs(1)), Lanes::Int, counts);
  }
  // Immediate counts: 0F 71 (words), 72 (doublewords), 73 (quadwords); /2 right, /4 arithmetic, /6 left.
  struct Imm {
    const char* name;
    uint8_t code, ext;
  };
  constexpr Imm kImm[] = {{"psrlw", 0x71, 2}, {"psraw", 0x71, 4}, {"psllw", 0x71, 6}, {"psrld", 0x72, 2},
                          {"psrad", 0x72, 4}, {"pslld", 0x72, 6}, {"psrlq", 0x73, 2}, {"psllq", 0x73, 6}};
  for (const Imm& s : kImm) {
    // The list crosses each lane width. Logical shifts by the width or more give zero, and
    // arithmetic ones fill the lane with its sign: PSRLW by 16 clears a word, while PSRLD by 16
    // still keeps its upper half.
    for (uint8_t n : {0, 1, 7, 15, 16, 31, 32, 63, 64, 255}) {
      const std::string name = std::string(s.name) + " xmm3, " + std::to_string(n);
      // The reg field holds the operation number from the table, and the rm field names the
      // register that is shifted in place.
      l.add(name, op({0x66, 0x0F, s.code}, reg_reg(s.ext, 3), {n}));
    }
    // 17 is past the width of a word but inside a doubleword and a quadword, so the one count
    // tests both behaviours.
    l.add(std::string(s.name) + " mm4, 17", op({0x0F, s.code}, reg_reg(s.ext, 4), {17}));
    l.add(std::string(s.name) + " mm4, 255", op({0x0F, s.code}, reg_reg(s.ext, 4), {255}));
  }
  return l.forms;
}

// Sources of float-to-integer conversions: in range or below -2^31 (where the saturated result
// and the hardware's agree); no NaN and nothing at or above 2^31.
void conversion_source(Rng& r, SimdCase& c, bool dbl) {
  auto value = [&r]() -> double {
    switch (r.below(5)) {
      // Halves from -7.5 to 8.5 separate the rounding rules: 3.5 converts to 4 with CVT and to 3
      // with CVTT, while 2.5 gives 2 with both.
      case 0: return double(int(r.below(17)) - 8) + 0.5;
      // Spreads values over plus and minus 2147483520, the largest float below 2^31.
      case 1: return (double(r.u32()) / 4294967296.0 * 2 - 1) * 2147483520.0;
      // Below -2^31, where the result is 0x80000000.
      case 2: return -3.0e9 - double(r.below(1000));
      case 3: return (double(r.u32()) / 4294967296.0 * 2 - 1) * 1000.0;
      default: return double(int32_t(r.u32()));
    }
  };
  auto put = [&](uint8_t* p) {
    double v = value();
    if (dbl) {
      // Anything from 2147483647.5 upwards would round to 2^31, which is outside the range kept
      // here.
      if (v >= 2147483647.5) v = 2147483647.0;
      std::memcpy(p, &v, 8);
    } else {
      float f = float(v);
      // A float has 24 significant bits, so a value such as 2147483647 becomes 2^31 when narrowed.
      // It is replaced with the next float below.
      if (f >= 2147483648.0f) f = 2147483520.0f;
      std::memcpy(p, &f, 4);
    }
  };
  // The conversions are scalar, so just the lowest lane of XMM2 and of the memory operand needs a
  // controlled value.
  put(c.xmm[2]);
  put(&c.cpu.data[kMem]);
}

// Covers integer to float, between the two float widths, and float to integer.
std::vector<SimdForm> conversion_forms() {
  FormList l;
  // The lane kind is a float one for the sake of the result, so the random fill put floats into
  // memory. This setup writes an integer there for the source.
  auto ints = [](Rng& r, SimdCase& c) {
    c.cpu.gpr[EAX] = r.interesting();
    const uint32_t v = r.interesting();
    std::memcpy(&c.cpu.data[kMem], &v, 4);
  };
  l.add("cvtsi2ss xmm1, eax", op({0xF3, 0x0F, 0x2A}, reg_reg(1, EAX)), Lanes::F32, ints);
  l.add("cvtsi2ss xmm1, m32", op({0xF3, 0x0F, 0x2A}, mem_abs(1)), Lanes::F32, ints);
  l.add("cvtsi2sd xmm1, eax", op({0xF2, 0x0F, 0x2A}, reg_reg(1, EAX)), Lanes::F64, ints);
  l.add("cvtsi2sd xmm1, m32", op({0xF2, 0x0F, 0x2A}, mem_abs(1)), Lanes::F64, ints);
  l.add("cvtss2sd xmm1, xmm2", op({0xF3, 0x0F, 0x5A}, reg_reg(1, 2)), Lanes::F32);
  l.add("cvtss2sd xmm1, m32", op({0xF3, 0x0F, 0x5A}, mem_abs(1)), Lanes::F32);
  l.add("cvtsd2ss xmm1, xmm2", op({0xF2, 0x0F, 0x5A}, reg_reg(1, 2)), Lanes::F64);
  l.add("cvtsd2ss xmm1, m64", op({0xF2, 0x0F, 0x5A}, mem_abs(1)), Lanes::F64);
  for (bool dbl : {false, true}) {
    // Captures dbl by value, because the setup is called long after this loop has ended.
    auto setup = [dbl](Rng& r, SimdCase& c) { conversion_source(r, c, dbl); };
    const uint8_t prefix = dbl ? 0xF2 : 0xF3;
    const std::string s = dbl ? "sd" : "ss";
    // 2D rounds by the mode in MXCSR and 2C truncates. The result goes to a general register, so
    // the lanes are compared as integers, and the XMM registers must come through unchanged.
    l.add("cvt" + s + "2si eax, xmm2", op({prefix, 0x0F, 0x2D}, reg_reg(EAX, 2)), Lanes::Int, setup);
    l.add("cvt" + s + "2si ecx, m", op({prefix, 0x0F, 0x2D}, mem_abs(ECX)), Lanes::Int, setup);
    l.add("cvtt" + s + "2si edx, xmm2", op({prefix, 0x0F, 0x2C}, reg_reg(EDX, 2)), Lanes::Int, setup);
    l.add("cvtt" + s + "2si edi, m", op({prefix, 0x0F, 0x2C}, mem_abs(EDI)), Lanes::Int, setup);
  }
  return l.forms;
}

// Parameterized by host architecture. The case counts passed below differ by table: more for
// arithmetic and conversions, fewer for bitwise forms and shuffles.
class SimdDifferential : public ::testing::TestWithParam<cg::Arch> {};

TEST_P(SimdDifferential, RegisterAndMemoryMovesMatchTheReferenceCpu) { run_simd_differential(GetParam(), move_forms()); }

TEST_P(SimdDifferential, PackedAndScalarArithmeticMatchesTheReferenceCpu) {
  run_simd_differential(GetParam(), float_forms(), 64);
}

TEST_P(SimdDifferential, NaNsMadeOrPassedByArithmeticHaveTheReferenceCpusBits) {
  run_simd_differential(GetParam(), nan_making_forms(), 48);
}

TEST_P(SimdDifferential, BitwiseFamiliesMatchTheReferenceCpu) { run_simd_differential(GetParam(), logic_forms(), 24); }

TEST_P(SimdDifferential, ComparesToMasksAndFlagsMatchTheReferenceCpu) {
  run_simd_differential(GetParam(), compare_forms(), 64);
}

TEST_P(SimdDifferential, ShufflesAndUnpacksMatchTheReferenceCpu) { run_simd_differential(GetParam(), shuffle_forms(), 24); }

TEST_P(SimdDifferential, PackedIntegerAddsSubtractsAndShiftsMatchTheReferenceCpu) {
  run_simd_differential(GetParam(), packed_int_forms(), 32);
}

TEST_P(SimdDifferential, ConversionsMatchTheReferenceCpu) { run_simd_differential(GetParam(), conversion_forms(), 96); }

// Creates the tests for the architectures that can run on this machine and uses the architecture's
// name as the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Hosts, SimdDifferential, ::testing::ValuesIn(runnable_arches()),
                         [](const auto& info) { return std::string(arch_name(info.param)); });

}  // namespace
}  // namespace kavrin::test
