// Seeded random instruction sequences against the reference CPU on both hosts: faults in how
// instructions combine (lazy flags read several instructions later, flags across blocks and
// calls, partial-register writes read whole, the x87 cache at calls) that single-instruction
// tables cannot see. Each sequence is one guest function of 2-40 instructions with forward
// branches and calls to a helper; the generator tracks which flags are defined so that nothing
// reads a flag the CPU leaves undefined. KAVRIN_SEQUENCES=N sets the count per family;
// KAVRIN_LONG=1 runs the long count, 100000. KAVRIN_SEQUENCE_SHARD=i/n runs every n-th batch of
// 1000 from the i-th, so one family's long run splits over n processes with the same sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/recomp/differential.h"
#include "tests/recomp/lift_harness.h"

namespace kavrin::test {
namespace {

using namespace table_terms;

constexpr uint32_t kSpacing = 0x200;
constexpr uint32_t kStatus = flag::kAll;
// Doubles the x87 family loads and stores live in the upper half of the data window.
constexpr uint32_t kFloatData = 0x60;
constexpr uint32_t kFloatSlots = (kDiffDataSize - kFloatData) / 8;
// The SIMD family's registers live in the data window between steps: MM0-3 at kMmxData, XMM0-3
// from kFloatData (XMM0-1 hold floats, XMM2-3 integers).
constexpr uint32_t kMmxData = 0x40;

// Flags each condition code reads.
uint32_t condition_flags(uint8_t cc) {
  static constexpr uint32_t kReads[8] = {OF, CF, ZF, CF | ZF, SF, PF, SF | OF, ZF | SF | OF};
  return kReads[cc >> 1];
}

enum class Family { Integer, X87, Simd };

// The x87 and SIMD sequences are longer to compile: fewer of them in a normal run.
uint32_t sequences_per_family(Family family) {
  if (const char* n = std::getenv("KAVRIN_SEQUENCES")) return static_cast<uint32_t>(std::strtoul(n, nullptr, 10));
  if (const char* n = std::getenv("KAVRIN_LONG"); n && *n && *n != '0') return 100000;
  return family == Family::Integer ? 2000 : 1000;
}

// Float lanes start with no infinity, NaN or subnormal, and |x| <= 2^8 or 0. Each step at most
// doubles a magnitude (add, sub) and a sequence squares at most once (one mul), so no lane
// reaches an infinity, a NaN or a subnormal: their encodings differ between hosts, which the
// exact comparison of the data window must not see.
float small_float(Rng& rng) {
  static constexpr float kValues[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f, -3.0f, 0.1f, 255.0f, -0.25f};
  if (rng.chance(40)) return kValues[rng.below(10)];
  const float mantissa = 1.0f + float(rng.u32() >> 9) / 8388608.0f;
  return (rng.chance(50) ? -1.0f : 1.0f) * std::ldexp(mantissa, int(rng.below(16)) - 8);
}

// XMM0-1 start with small floats; every other register and the data window stay random.
void simd_setup(Rng& rng, CpuState& s) {
  for (uint32_t k = 0; k < 8; ++k) {
    const float v = small_float(rng);
    std::memcpy(&s.data[kFloatData + 4 * k], &v, 4);
  }
}

class SequenceBuilder {
 public:
  SequenceBuilder(Rng& rng, Family family, uint32_t helper_rel_base) : rng_(rng), family_(family), helper_(helper_rel_base) {}

  InstructionForm build(std::string name) {
    const uint32_t count = 2 + rng_.below(39);
    if (family_ == Family::Simd) simd_transfer(0x10, 0x6F);  // movups xmm, m128; movq mm, m64
    for (uint32_t i = 0; i < count; ++i) {
      step_first_.push_back(static_cast<uint32_t>(insns_.size()));
      settle_targets(i);
      // Inside a forward branch's span the stack depth must not change: both paths meet with one
      // depth, and an empty stack stays empty.
      const bool depth_fixed = !pending_.empty();
      if (family_ == Family::X87 && rng_.chance(45) && !(depth_fixed && depth_ == 0)) {
        x87_instruction(depth_fixed);
      } else if (family_ == Family::Simd && rng_.chance(50)) {
        simd_instruction();
      } else {
        integer_instruction(i, count);
      }
    }
    step_first_.push_back(static_cast<uint32_t>(insns_.size()));
    settle_targets(count);
    // Leave nothing on the x87 stack: every value ends in the data window.
    while (depth_ > 0) emit(cat({{0xDD}, mem_abs(3, float_slot())}), 0), --depth_;
    if (family_ == Family::Simd) {
      simd_transfer(0x11, 0x7F);
      emit({0x0F, 0x77}, 0);  // emms
    }

    InstructionForm form;
    form.name = std::move(name);
    std::vector<uint32_t> offsets;
    for (const auto& insn : insns_) {
      offsets.push_back(static_cast<uint32_t>(form.bytes.size()));
      form.bytes.insert(form.bytes.end(), insn.bytes.begin(), insn.bytes.end());
    }
    offsets.push_back(static_cast<uint32_t>(form.bytes.size()));
    std::vector<uint32_t> starts = {0};
    for (size_t i = 0; i < insns_.size(); ++i) {
      const Insn& insn = insns_[i];
      if (!insn.target) continue;
      const uint32_t end = offsets[i + 1];
      const uint32_t target = offsets[step_first_[*insn.target]];
      const int32_t rel = static_cast<int32_t>(target - end);
      std::memcpy(&form.bytes[end - 4], &rel, 4);
      starts.push_back(end);
      starts.push_back(target);
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    // A branch to the end starts the tail's block; nothing starts at the very end.
    if (starts.size() > 1) form.block_starts = starts;
    form.undefined_flags = kStatus & ~defined_;
    if (family_ == Family::Simd) {
      form.setup = simd_setup;
      return form;
    }
    form.setup = [](Rng& rng, CpuState& s) {
      static constexpr double kValues[] = {0.0, 1.0, -1.0, 0.5, 2.0, 3.0, -7.25, 100.0, 1e10, -1e-3, 65536.0, 0.1};
      for (uint32_t k = 0; k < kFloatSlots; ++k) {
        const double v = rng.chance(50) ? kValues[rng.below(12)] : double(int32_t(rng.u32() >> 8)) / double(1 + rng.below(64));
        std::memcpy(&s.data[kFloatData + 8 * k], &v, 8);
      }
    };
    return form;
  }

 private:
  struct Insn {
    std::vector<uint8_t> bytes;
    std::optional<uint32_t> target;  // the step a branch goes to (rel32 last)
  };

  uint8_t reg() {  // any GPR but ESP
    uint8_t r = static_cast<uint8_t>(rng_.below(7));
    return r >= ESP ? r + 1 : r;
  }
  uint8_t reg8() { return static_cast<uint8_t>(rng_.below(8)); }
  uint32_t data_offset() { return rng_.below(kFloatData / 4) * 4; }
  uint32_t float_slot() { return kFloatData + 8 * rng_.below(kFloatSlots); }
  std::vector<uint8_t> rm(uint8_t r) { return rng_.chance(30) ? mem_abs(r, data_offset()) : reg_reg(r, reg()); }
  std::vector<uint8_t> rm8(uint8_t r) { return rng_.chance(30) ? mem_abs(r, data_offset() + rng_.below(4)) : reg_reg(r, reg8()); }

  void emit(std::vector<uint8_t> bytes, uint32_t writes, uint32_t defines = kStatus) {
    insns_.push_back({std::move(bytes), std::nullopt});
    defined_ = (defined_ & ~writes) | (writes & defines);
  }
  // A condition whose flags are all defined, or none.
  std::optional<uint8_t> condition() {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const uint8_t cc = static_cast<uint8_t>(rng_.below(16));
      if ((condition_flags(cc) & ~defined_) == 0) return cc;
    }
    return std::nullopt;
  }
  void settle_targets(uint32_t index) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->first == index) {
        defined_ &= it->second;
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  void branch(std::vector<uint8_t> opcode, uint32_t index, uint32_t count) {
    const uint32_t target = std::min(count, index + 1 + rng_.below(6));
    opcode.insert(opcode.end(), 4, 0);
    insns_.push_back({std::move(opcode), target});
    pending_.emplace_back(target, defined_);
  }

  void integer_instruction(uint32_t index, uint32_t count) {
    switch (rng_.below(20)) {
      case 0:
      case 1:
      case 2: {  // ALU r/m32, r32 (and 16-bit)
        const uint8_t n = static_cast<uint8_t>(rng_.below(8));
        const uint32_t defines = (n == 1 || n == 4 || n == 6) ? kStatus & ~AF : kStatus;
        if ((n == 2 || n == 3) && !(defined_ & CF)) return emit(cat({{0x01}, rm(reg())}), kStatus);
        std::vector<uint8_t> op = {uint8_t(n * 8 + 1)};
        if (rng_.chance(20)) op.insert(op.begin(), 0x66);
        return emit(cat({op, rm(reg())}), kStatus, defines);
      }
      case 3: {  // ALU r8 (partial registers, AH..BH included)
        const uint8_t n = static_cast<uint8_t>(rng_.chance(50) ? 0 : 5);
        return emit(cat({{uint8_t(n * 8)}, rm8(reg8())}), kStatus);
      }
      case 4: {  // ALU r/m32, imm8
        const uint8_t n = static_cast<uint8_t>(rng_.chance(50) ? 7 : rng_.below(2) * 5);  // cmp, add, sub
        return emit(cat({{0x83}, rm(n), {uint8_t(rng_.interesting())}}), kStatus);
      }
      case 5: return emit({uint8_t((rng_.chance(50) ? 0x40 : 0x48) + reg())}, kStatus & ~CF);  // inc/dec
      case 6: {  // shifts by an immediate
        const uint8_t n = static_cast<uint8_t>(std::array<uint8_t, 3>{4, 5, 7}[rng_.below(3)]);
        const uint8_t c = static_cast<uint8_t>(rng_.chance(30) ? 1 : rng_.below(32));
        if ((c & 31) == 0) return emit(cat({{0xC1}, rm(n), {c}}), 0);
        return emit(cat({{0xC1}, rm(n), {c}}), kStatus, c == 1 ? kStatus & ~AF : kStatus & ~(AF | OF));
      }
      case 7: return emit(cat({{0x0F, 0xAF}, rm(reg())}), kStatus, CF | OF);  // imul r32, r/m32
      case 8: return emit(cat({{0x0F, 0xA3}, reg_reg(reg(), reg())}), kStatus & ~ZF, CF);  // bt
      case 9: {  // SETcc
        auto cc = condition();
        if (!cc) return emit(cat({{0x85}, rm(reg())}), kStatus, kStatus & ~AF);
        return emit(cat({{0x0F, uint8_t(0x90 + *cc)}, rm8(0)}), 0);
      }
      case 10: {  // CMOVcc
        auto cc = condition();
        if (!cc) return emit(cat({{0x39}, rm(reg())}), kStatus);
        return emit(cat({{0x0F, uint8_t(0x40 + *cc)}, rm(reg())}), 0);
      }
      case 11: {  // ADC/SBB/CMC need CF; STC/CLC give it
        if (!(defined_ & CF)) return emit({rng_.chance(50) ? uint8_t(0xF9) : uint8_t(0xF8)}, CF);
        if (rng_.chance(30)) return emit({0xF5}, CF);
        return emit(cat({{rng_.chance(50) ? uint8_t(0x11) : uint8_t(0x19)}, rm(reg())}), kStatus);
      }
      case 12: {  // Jcc forward
        auto cc = condition();
        if (!cc) return emit({0xF8}, CF);
        return branch({0x0F, uint8_t(0x80 + *cc)}, index, count);
      }
      case 13: return branch({0xE9}, index, count);  // JMP forward
      case 14: {  // PUSHFD / POP r, masked to the defined flags
        const uint8_t r = reg();
        emit({0x9C}, 0);
        emit({uint8_t(0x58 + r)}, 0);
        return emit(cat({{0x81}, reg_reg(4, r), le32(defined_ | 0x2)}), kStatus, kStatus & ~AF);
      }
      case 15: {  // LAHF, masked; SAHF
        if (rng_.chance(40)) return emit({0x9E}, SF | ZF | AF | PF | CF);
        emit({0x9F}, 0);
        return emit(cat({{0x80}, reg_reg(4, AH), {uint8_t((defined_ & 0xD5) | 0x2)}}), kStatus, kStatus & ~AF);
      }
      case 16:  // call the helper
        emit({0xE8, 0, 0, 0, 0}, 0);
        call_indices_.push_back(static_cast<uint32_t>(insns_.size() - 1));
        return;
      case 17: {  // a short string operation on the data window
        const uint32_t n = rng_.below(5);
        emit(cat({{0xBF}, le32(kDiffData + data_offset() / 2)}), 0);
        emit(cat({{0xBE}, le32(kDiffData + data_offset() / 2)}), 0);
        emit(cat({{0xB9}, le32(n)}), 0);
        emit({0xFC}, 0);
        static constexpr uint8_t kOps[4][2] = {{0xF3, 0xA4}, {0xF3, 0xAA}, {0xF3, 0xA5}, {0xF3, 0xAB}};
        const auto& op = kOps[rng_.below(4)];
        return emit({op[0], op[1]}, 0);
      }
      case 18: {  // partial writes read back whole
        emit(cat({{0x88}, reg_reg(reg8(), reg8())}), 0);
        return emit(cat({{0x66, 0x89}, reg_reg(reg(), reg())}), 0);
      }
      default: return emit(cat({{0x8D}, {modrm(1, reg(), reg()), uint8_t(rng_.u32())}}), 0);  // lea
    }
  }

  // Loads (or stores) XMM0-3 and MM0-3 from their slots with 0F `xmm_op` and 0F `mmx_op`.
  void simd_transfer(uint8_t xmm_op, uint8_t mmx_op) {
    for (uint8_t r = 0; r < 4; ++r) emit(cat({{0x0F, xmm_op}, mem_abs(r, kFloatData + 16 * r)}), 0);
    for (uint8_t r = 0; r < 4; ++r) emit(cat({{0x0F, mmx_op}, mem_abs(r, kMmxData + 8 * r)}), 0);
  }
  uint8_t float_xmm() { return static_cast<uint8_t>(rng_.below(2)); }
  uint8_t int_xmm() { return static_cast<uint8_t>(2 + rng_.below(2)); }
  uint8_t mmx() { return static_cast<uint8_t>(rng_.below(4)); }
  std::vector<uint8_t> float_rm(uint8_t r, bool scalar) {
    if (!rng_.chance(25)) return reg_reg(r, float_xmm());
    return mem_abs(r, kFloatData + (scalar ? 4 * rng_.below(8) : 16 * rng_.below(2)));
  }

  // The SSE/MMX subset: float arithmetic, shuffles, compares into masks and EFLAGS on XMM0-1;
  // packed integer arithmetic, logic and shifts on XMM2-3 and MM0-3; moves between them and the
  // GPRs. Float bits may flow into the integer registers, never the other way.
  void simd_instruction() {
    switch (rng_.below(12)) {
      case 0:
      case 1: {  // add/sub/min/max/mul ps or ss
        static constexpr uint8_t kOps[] = {0x58, 0x5C, 0x5D, 0x5F, 0x59};
        uint8_t code = kOps[rng_.below(muls_ ? 4 : 5)];
        muls_ += code == 0x59;
        const bool scalar = rng_.chance(40);
        std::vector<uint8_t> op = {0x0F, code};
        if (scalar) op.insert(op.begin(), 0xF3);
        return emit(cat({op, float_rm(float_xmm(), scalar)}), 0);
      }
      case 2: {  // moves and shuffles between the float registers
        static constexpr uint8_t kOps[] = {0x28, 0x14, 0x15, 0x12, 0x16};
        const uint8_t code = kOps[rng_.below(5)];
        if (rng_.chance(25)) return emit(cat({{0xF3, 0x0F, 0x10}, reg_reg(float_xmm(), float_xmm())}), 0);  // movss
        if (rng_.chance(25)) return emit(cat({{0x0F, 0xC6}, reg_reg(float_xmm(), float_xmm()), {uint8_t(rng_.u32())}}), 0);
        return emit(cat({{0x0F, code}, reg_reg(float_xmm(), float_xmm())}), 0);
      }
      case 3: {  // float loads and stores
        const uint8_t r = float_xmm();
        switch (rng_.below(4)) {
          case 0: return emit(cat({{0xF3, 0x0F, 0x10}, mem_abs(r, kFloatData + 4 * rng_.below(8))}), 0);
          case 1: return emit(cat({{0xF3, 0x0F, 0x11}, mem_abs(r, kFloatData + 4 * rng_.below(8))}), 0);
          case 2: return emit(cat({{0x0F, 0x11}, mem_abs(r, kFloatData + 16 * rng_.below(2))}), 0);
          default: return emit(cat({{0x0F, 0x57}, reg_reg(r, r)}), 0);  // xorps x, x
        }
      }
      case 4: {  // compare into a mask: movaps xi, xf; cmpps xi, xf, pred
        const uint8_t r = int_xmm();
        emit(cat({{0x0F, 0x28}, reg_reg(r, float_xmm())}), 0);
        const bool scalar = rng_.chance(30);
        std::vector<uint8_t> op = {0x0F, 0xC2};
        if (scalar) op.insert(op.begin(), 0xF3);
        return emit(cat({op, reg_reg(r, float_xmm()), {uint8_t(rng_.below(8))}}), 0);
      }
      case 5:  // (u)comiss: ZF PF CF, OF SF AF cleared
        return emit(cat({{0x0F, uint8_t(rng_.chance(50) ? 0x2E : 0x2F)}, reg_reg(float_xmm(), float_xmm())}), kStatus);
      case 6:
      case 7: {  // packed integer add/sub/logic, MMX or SSE2, register or memory
        static constexpr uint8_t kOps[] = {0xFC, 0xFD, 0xFE, 0xF8, 0xF9, 0xFA, 0xDB, 0xDF, 0xEB, 0xEF};
        const uint8_t code = kOps[rng_.below(10)];
        if (rng_.chance(50)) {
          const auto src = rng_.chance(25) ? mem_abs(mmx(), kMmxData + 8 * rng_.below(4)) : reg_reg(mmx(), mmx());
          return emit(cat({{0x0F, code}, src}), 0);
        }
        const uint8_t r = int_xmm();
        const auto src = rng_.chance(25) ? mem_abs(r, kFloatData + 32 + 16 * rng_.below(2))
                                         : reg_reg(r, uint8_t(rng_.chance(30) ? float_xmm() : int_xmm()));
        return emit(cat({{0x66, 0x0F, code}, src}), 0);
      }
      case 8: {  // shifts by an immediate: 71 words, 72 doublewords, 73 quadwords; /2 /4 /6
        const uint8_t code = static_cast<uint8_t>(0x71 + rng_.below(3));
        const uint8_t ext = code == 0x73 ? uint8_t(rng_.chance(50) ? 2 : 6) : uint8_t(2 + 2 * rng_.below(3));
        const uint8_t count = static_cast<uint8_t>(rng_.chance(80) ? rng_.below(33) : rng_.u32());
        if (rng_.chance(50)) return emit(cat({{0x0F, code}, reg_reg(ext, mmx()), {count}}), 0);
        return emit(cat({{0x66, 0x0F, code}, reg_reg(ext, int_xmm()), {count}}), 0);
      }
      case 9: {  // movd between the GPRs and MMX or integer XMM; movd/movq out of any XMM
        switch (rng_.below(4)) {
          case 0: return emit(cat({{0x0F, 0x6E}, reg_reg(mmx(), reg())}), 0);
          case 1: return emit(cat({{0x0F, 0x7E}, reg_reg(mmx(), reg())}), 0);
          case 2: return emit(cat({{0x66, 0x0F, 0x6E}, reg_reg(int_xmm(), reg())}), 0);
          default: return emit(cat({{0x66, 0x0F, 0x7E}, reg_reg(uint8_t(rng_.below(4)), reg())}), 0);
        }
      }
      case 10: {  // moves within the integer side
        switch (rng_.below(3)) {
          case 0: return emit(cat({{0x0F, 0x6F}, reg_reg(mmx(), mmx())}), 0);                                 // movq mm, mm
          case 1: return emit(cat({{0xF3, 0x0F, 0x7E}, reg_reg(int_xmm(), uint8_t(rng_.below(4)))}), 0);      // movq xmm, xmm
          default: return emit(cat({{0x66, 0x0F, 0x6F}, reg_reg(int_xmm(), uint8_t(rng_.below(4)))}), 0);    // movdqa
        }
      }
      default: {  // integer stores of the integer side
        if (rng_.chance(50)) return emit(cat({{0x0F, 0x7F}, mem_abs(mmx(), kMmxData + 8 * rng_.below(4))}), 0);
        return emit(cat({{0x66, 0x0F, 0x7F}, mem_abs(int_xmm(), kFloatData + 32 + 16 * rng_.below(2))}), 0);
      }
    }
  }

  // The x87 subset: loads, arithmetic with memory and the stack, compares into EFLAGS and the
  // status word, stores. Stack depth stays within 0..6.
  void x87_instruction(bool depth_fixed) {
    if (!depth_fixed && (depth_ == 0 || (depth_ < 6 && rng_.chance(30)))) {
      ++depth_;
      switch (rng_.below(4)) {
        case 0: return emit(cat({{0xDD}, mem_abs(0, float_slot())}), 0);  // fld qword
        case 1: return emit(cat({{0xDB}, mem_abs(0, data_offset())}), 0);  // fild dword
        case 2: return emit({0xD9, 0xE8}, 0);                              // fld1
        default: return emit({0xD9, 0xEE}, 0);                             // fldz
      }
    }
    uint32_t pick = rng_.below(9);
    if (depth_fixed && (pick == 4 || pick == 7)) pick = 8;
    switch (pick) {
      case 0: return emit(cat({{0xDC}, mem_abs(uint8_t(rng_.below(2) ? 0 : 1), float_slot())}), 0);  // fadd/fmul m64
      case 1: return emit(cat({{0xDC}, mem_abs(4, float_slot())}), 0);                                 // fsub m64
      case 2: return emit({0xD9, uint8_t(rng_.chance(50) ? 0xE0 : 0xE1)}, 0);                          // fchs/fabs
      case 3:
        if (depth_ < 2) return emit({0xD9, 0xE0}, 0);
        return emit({0xD9, 0xC9}, 0);  // fxch st1
      case 4:
        if (depth_ < 2) return emit({0xD9, 0xE1}, 0);
        --depth_;
        return emit({0xDE, uint8_t(rng_.chance(50) ? 0xC1 : 0xC9)}, 0);  // faddp/fmulp st1
      case 5: {  // f(u)comi st1 or, where the depth may change, f(u)comip: ZF PF CF, OF SF AF cleared
        if (depth_ < 2) return emit({0xD9, 0xE0}, 0);
        const bool pop = !depth_fixed && rng_.chance(40);
        depth_ -= pop;
        return emit({uint8_t(pop ? 0xDF : 0xDB), uint8_t(rng_.chance(50) ? 0xF1 : 0xE9)}, kStatus);
      }
      case 6:  // fcom st1; fnstsw ax; and ax, C3|C2|C0; sahf
        if (depth_ < 2) return emit({0xD9, 0xE1}, 0);
        emit({0xD8, 0xD1}, 0);
        emit({0xDF, 0xE0}, 0);
        emit({0x66, 0x25, 0x00, 0x45}, kStatus, kStatus & ~AF);
        return emit({0x9E}, SF | ZF | AF | PF | CF);
      case 7: --depth_; return emit(cat({{0xDD}, mem_abs(3, float_slot())}), 0);  // fstp qword
      default: return emit(cat({{0xDD}, mem_abs(2, float_slot())}), 0);           // fst qword
    }
  }

 public:
  // Fills every call's rel32 for the form placed at `va`.
  void patch_calls(InstructionForm& form, uint32_t va) const {
    uint32_t offset = 0, k = 0;
    for (uint32_t i = 0; i < insns_.size(); ++i) {
      offset += static_cast<uint32_t>(insns_[i].bytes.size());
      if (k < call_indices_.size() && call_indices_[k] == i) {
        const int32_t rel = static_cast<int32_t>(helper_ - (va + offset));
        std::memcpy(&form.bytes[offset - 4], &rel, 4);
        ++k;
      }
    }
  }

 private:
  Rng& rng_;
  Family family_;
  uint32_t helper_;
  std::vector<Insn> insns_;
  std::vector<std::pair<uint32_t, uint32_t>> pending_;  // (target index, defined flags there)
  std::vector<uint32_t> call_indices_;
  std::vector<uint32_t> step_first_;  // first instruction of each generated step
  uint32_t defined_ = kStatus;
  uint32_t depth_ = 0;
  uint32_t muls_ = 0;
};

// The helper keeps the flags and the x87 stack and changes EAX from EAX and ECX: after the call
// the caller must find its flags, x87 values and registers as the helper left them.
const std::vector<uint8_t> kHelper = {0x8D, 0x44, 0x48, 0x01,  // lea eax, [eax + ecx*2 + 1]
                                      0xC3};

std::vector<InstructionForm> sequences(Family family, uint32_t count, uint64_t seed) {
  const uint32_t helper = differential_helper_va(count, kSpacing);
  std::vector<InstructionForm> out;
  Rng rng(seed);
  for (uint32_t i = 0; i < count; ++i) {
    SequenceBuilder builder(rng, family, helper);
    static constexpr const char* kNames[] = {"integer #", "x87 #", "simd #"};
    InstructionForm form = builder.build(kNames[static_cast<int>(family)] + std::to_string(i));
    builder.patch_calls(form, kTextVa + i * kSpacing);
    out.push_back(std::move(form));
  }
  return out;
}

class SequenceDifferential : public ::testing::TestWithParam<cg::Arch> {};

struct Shard {
  uint32_t index = 0, count = 1;
};

std::optional<Shard> sequence_shard() {
  const char* text = std::getenv("KAVRIN_SEQUENCE_SHARD");
  if (!text || !*text) return Shard{};
  Shard shard;
  char tail = 0;
  if (std::sscanf(text, "%u/%u%c", &shard.index, &shard.count, &tail) != 2 || shard.count == 0 ||
      shard.index >= shard.count) {
    return std::nullopt;
  }
  return shard;
}

void run_family(cg::Arch arch, Family family, uint64_t seed) {
  const uint32_t total = sequences_per_family(family);
  const auto shard = sequence_shard();
  ASSERT_TRUE(shard) << "KAVRIN_SEQUENCE_SHARD must be i/n with i < n, not \"" << std::getenv("KAVRIN_SEQUENCE_SHARD") << "\"";
  // Batches keep the executable and the runner's memory small. A failing batch does not stop a
  // long run: every mismatch is reported.
  constexpr uint32_t kBatch = 1000;
  uint32_t checked = 0;
  for (uint32_t done = 0; done < total; done += kBatch) {
    if ((done / kBatch) % shard->count != shard->index) continue;
    const uint32_t n = std::min(kBatch, total - done);
    DifferentialOptions options;
    options.cases_per_form = 3;
    options.seed = seed + done;
    options.form_spacing = kSpacing;
    options.helper = kHelper;
    run_differential(arch, sequences(family, n, seed ^ done), options);
    checked += n;
    if (total > 10000) {
      std::printf("%s: %u sequences checked (up to #%u of %u)\n", arch_name(arch), checked, done + n - 1, total);
      std::fflush(stdout);
    }
  }
}

// Sequences that once differed from the reference CPU, cut to what still showed the fault. A
// call's rel32 is filled in for the helper.
TEST_P(SequenceDifferential, FoundSequencesStayFixed) {
  struct Found {
    const char* name;
    std::vector<std::vector<uint8_t>> code;  // one instruction each; E8 is a call of the helper
    std::function<void(Rng&, CpuState&)> setup;
  };
  // The x86-64 back end took the low half of a 64-bit value merged with a byte load as
  // zero-extended, so the high half leaked into MOVD.
  const std::vector<Found> found = {
      {"simd #97326: movd mm0, ebx after mov bl, cl over ebx = low half of mm1",
       {{0x0F, 0x10, 0x05, 0x60, 0x00, 0x60, 0x00}, {0x0F, 0x10, 0x0D, 0x70, 0x00, 0x60, 0x00},  // movups xmm0-3
        {0x0F, 0x10, 0x15, 0x80, 0x00, 0x60, 0x00}, {0x0F, 0x10, 0x1D, 0x90, 0x00, 0x60, 0x00},
        {0x0F, 0x6F, 0x05, 0x40, 0x00, 0x60, 0x00}, {0x0F, 0x6F, 0x0D, 0x48, 0x00, 0x60, 0x00},  // movq mm0-3
        {0x0F, 0x6F, 0x15, 0x50, 0x00, 0x60, 0x00}, {0x0F, 0x6F, 0x1D, 0x58, 0x00, 0x60, 0x00},
        {0xE8, 0, 0, 0, 0},                                                                      // call helper
        {0x9F},                                                                                  // lahf
        {0x0F, 0x7E, 0xCB},                                                                      // movd ebx, mm1
        {0x0F, 0x28, 0xD0},                                                                      // movaps xmm2, xmm0
        {0x88, 0xCB},                                                                            // mov bl, cl
        {0x0F, 0x6E, 0xC3},                                                                      // movd mm0, ebx
        {0x66, 0x0F, 0xF9, 0x15, 0x90, 0x00, 0x60, 0x00},                                        // psubw xmm2, [m]
        {0x00, 0xF6},                                                                            // add dh, dh
        {0x0F, 0x11, 0x05, 0x60, 0x00, 0x60, 0x00}, {0x0F, 0x11, 0x0D, 0x70, 0x00, 0x60, 0x00},
        {0x0F, 0x11, 0x15, 0x80, 0x00, 0x60, 0x00}, {0x0F, 0x11, 0x1D, 0x90, 0x00, 0x60, 0x00},
        {0x0F, 0x7F, 0x05, 0x40, 0x00, 0x60, 0x00}, {0x0F, 0x7F, 0x0D, 0x48, 0x00, 0x60, 0x00},
        {0x0F, 0x7F, 0x15, 0x50, 0x00, 0x60, 0x00}, {0x0F, 0x7F, 0x1D, 0x58, 0x00, 0x60, 0x00},
        {0x0F, 0x77}},
       simd_setup},
  };
  std::vector<InstructionForm> forms;
  const uint32_t helper = differential_helper_va(found.size(), kSpacing);
  for (const Found& f : found) {
    InstructionForm form;
    form.name = f.name;
    form.setup = f.setup;
    form.undefined_flags = kStatus;
    const uint32_t va = kTextVa + static_cast<uint32_t>(forms.size()) * kSpacing;
    for (const auto& insn : f.code) {
      form.bytes.insert(form.bytes.end(), insn.begin(), insn.end());
      if (insn[0] != 0xE8) continue;
      const int32_t rel = static_cast<int32_t>(helper - (va + form.bytes.size()));
      std::memcpy(&form.bytes[form.bytes.size() - 4], &rel, 4);
    }
    forms.push_back(std::move(form));
  }
  DifferentialOptions options;
  options.cases_per_form = 64;
  options.form_spacing = kSpacing;
  options.helper = kHelper;
  run_differential(GetParam(), forms, options);
}

TEST_P(SequenceDifferential, Integer) { run_family(GetParam(), Family::Integer, 0x5e9001); }
TEST_P(SequenceDifferential, X87) { run_family(GetParam(), Family::X87, 0x5e9087); }
TEST_P(SequenceDifferential, SseAndMmx) { run_family(GetParam(), Family::Simd, 0x5e9055); }

INSTANTIATE_TEST_SUITE_P(Hosts, SequenceDifferential, ::testing::ValuesIn(runnable_arches()),
                         [](const auto& info) { return std::string(arch_name(info.param)); });

}  // namespace
}  // namespace kavrin::test
