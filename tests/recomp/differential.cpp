/*
 * Checks lifted code against an emulated x86 processor. run_differential places the instruction
 * forms in one program, draws random register and memory states, and runs the form's bytes on
 * ReferenceCpu to learn the right result. The same inputs are queued in a DifferentialBatch, which
 * lifts the program once, runs all cases and compares each result with its reference. Both sides
 * use the same fixed addresses for code, data and stack, so pointers and memory contents can be
 * compared directly.
 */
#include "tests/recomp/differential.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "core/eflags.h"
#include "recomp/decoder.h"
#include "recomp/lifter/mod.h"
#include "tests/recomp/lift_harness.h"

namespace kavrin::test {

// Uniform 32-bit values rarely hit the limits where carry, sign and overflow change. Of ten draws,
// three on average take a listed edge value, two build a value from edge bytes, one is below 64,
// and four are uniform.
uint32_t Rng::interesting() {
  static constexpr uint32_t kEdges[] = {0,          1,          2,          0x7F,       0x80,       0xFF,
                                        0x100,      0x7FFF,     0x8000,     0xFFFF,     0x10000,    0x7FFFFFFF,
                                        0x80000000, 0x80000001, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFF80, 0xFFFF8000};
  static constexpr uint8_t kByteEdges[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x0F, 0x10};
  switch (below(10)) {
    case 0:
    case 1:
    case 2: return kEdges[below(sizeof kEdges / sizeof kEdges[0])];
    case 3:
    case 4: {
      uint32_t v = 0;
      // The four bytes are chosen independently, so instructions on AH or on the low 16 bits meet
      // edge values as well, whatever the rest of the register holds.
      for (int i = 0; i < 4; ++i) {
        const uint32_t byte = chance(70) ? kByteEdges[below(sizeof kByteEdges)] : (u32() & 0xFF);
        v |= byte << (8 * i);
      }
      return v;
    }
    case 5: return below(64);
    default: return u32();
  }
}

namespace enc {

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
// Low byte first, as x86 stores it: 0x12345678 gives 78 56 34 12.
std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// reg and rm are cut to three bits, but mod is not checked and has to be 0 to 3. modrm(3, 1, 2) is
// 11 001 010 in binary, 0xCA.
uint8_t modrm(uint8_t mod, uint8_t reg, uint8_t rm) { return uint8_t((mod << 6) | ((reg & 7) << 3) | (rm & 7)); }
std::vector<uint8_t> reg_reg(uint8_t reg, uint8_t rm) { return {modrm(3, reg, rm)}; }
// In 32-bit code, mod 0 with rm 5 means a bare 32-bit address and no EBP, so this form needs no
// register setup.
std::vector<uint8_t> mem_abs(uint8_t reg, uint32_t offset) { return cat({{modrm(0, reg, 5)}, le32(kDiffData + offset)}); }
// Encodes [EBX + ESI*4 + 8]: rm 4 announces a SIB byte and mod 1 a one-byte displacement. The
// registers must point into the data window, which sib_setup takes care of.
std::vector<uint8_t> mem_sib(uint8_t reg) { return {modrm(1, reg, 4), uint8_t((2 << 6) | (ESI << 3) | EBX), 0x08}; }
// With ESI at most 31, the address lies between 8 and 31*4 + 8 = 132 bytes into the data window.
void sib_setup(Rng& rng, CpuState& s) {
  s.gpr[EBX] = kDiffData;
  s.gpr[ESI] = rng.below(32);
}

}  // namespace enc

// The engine keeps a pointer to this object, so it must stay at its address for as long as the
// engine runs code. The end address is inclusive.
bool CompareFlagsFix::attach(uc_engine* uc, uint64_t begin, uint64_t end) {
  uc_hook hook;
  return uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&CompareFlagsFix::on_code), this, begin, end) ==
         UC_ERR_OK;
}

// Clears OF, SF and AF after a floating-point compare that writes EFLAGS, as the architecture
// defines for these instructions. ZF, PF and CF hold the answer and are left alone. Does nothing
// unless such a compare was the last instruction seen.
void CompareFlagsFix::settle(uc_engine* uc) {
  if (pending_) {
    uint32_t eflags = 0;
    uc_reg_read(uc, UC_X86_REG_EFLAGS, &eflags);
    eflags &= ~(flag::OF | flag::SF | flag::AF);
    uc_reg_write(uc, UC_X86_REG_EFLAGS, &eflags);
  }
  pending_ = false;
}

// The hook fires before an instruction executes, so a compare's flags can only be corrected at the
// next call. That is why settle() for the previous instruction comes first, and the current one is
// examined afterwards.
void CompareFlagsFix::on_code(uc_engine* uc, uint64_t address, uint32_t size, void* self) {
  auto& fix = *static_cast<CompareFlagsFix*>(self);
  fix.settle(uc);
  uint8_t op[2] = {};
  // DB/DF E8-F7: (f)ucomi and (f)ucomip with a register
  fix.pending_ = size == 2 && uc_mem_read(uc, address, op, 2) == UC_ERR_OK && (op[0] == 0xDB || op[0] == 0xDF) &&
                 op[1] >= 0xE8 && op[1] <= 0xF7;
}

namespace {

// Conditions in the order the lifted function evaluates them: those an inc or dec record can
// answer inline first, so that the carry-reading ones (which materialise) come last.
constexpr uint32_t kConditionOrder[16] = {0, 1, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15, 2, 3, 6, 7};
constexpr uint32_t kPage = 0x1000;

uint32_t page_down(uint32_t v) { return v & ~(kPage - 1); }
// Rounds up to a page border and leaves an aligned value alone: 0x401001 gives 0x402000, 0x401000
// stays. An address in the last page would wrap to 0.
uint32_t page_up(uint32_t v) { return (v + kPage - 1) & ~(kPage - 1); }

// Appends code that makes the flags visible: sixteen SETcc, each storing at the offset of its
// condition code, then PUSHFD with a POP to offset 16, then HLT. None of these changes the
// arithmetic flags, so all see what the form left. The addition takes 16*7 + 8 = 120 bytes, which
// the spacing of the forms must leave room for.
std::vector<uint8_t> form_function(const InstructionForm& form) {
  std::vector<uint8_t> out = form.bytes;
  for (uint32_t code : kConditionOrder) {
    auto setcc = enc::cat({{0x0F, uint8_t(0x90 + code), 0x05}, enc::le32(kDiffConditions + code)});
    out.insert(out.end(), setcc.begin(), setcc.end());
  }
  auto tail = enc::cat({{0x9C, 0x8F, 0x05}, enc::le32(kDiffConditions + 16), {0xF4}});
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

CpuState random_state(Rng& rng) {
  CpuState s;
  for (uint32_t i = 0; i < 8; ++i) s.gpr[i] = rng.interesting();
  for (uint32_t i = 0; i < 8; ++i) {
    if (rng.chance(10)) s.gpr[i] = s.gpr[rng.below(8)];  // equal operands
  }
  // Set after the random fill, because pushes and pops have to land in the mapped stack window.
  s.gpr[kEsp] = kDiffStack;
  // Bit 1 of EFLAGS always reads as one on x86, so it is set here to match what PUSHFD stores.
  s.eflags = (rng.u32() & flag::kAll) | 0x2;
  // Writes four bytes at a time, so the window sizes have to be multiples of four.
  for (size_t i = 0; i < s.data.size(); i += 4) {
    const uint32_t v = rng.interesting();
    std::memcpy(&s.data[i], &v, 4);
  }
  for (size_t i = 0; i < s.stack.size(); i += 4) {
    const uint32_t v = rng.interesting();
    std::memcpy(&s.stack[i], &v, 4);
  }
  return s;
}

// Computes the same value with any standard library, which std::hash does not promise, so a form
// keeps its random cases everywhere. The cast keeps characters above 0x7F from being
// sign-extended.
uint64_t name_hash(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (char c : s) h = (h ^ uint8_t(c)) * 1099511628211ull;
  return h;
}

// Prints registers and flags only; the contents of the two memory windows are left out.
std::string describe(const CpuState& s) {
  static const char* names[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
  std::ostringstream os;
  os << std::hex;
  for (int i = 0; i < 8; ++i) os << names[i] << "=" << s.gpr[i] << " ";
  os << "eflags=" << s.eflags;
  return os.str();
}

std::string hex_bytes(const std::vector<uint8_t>& bytes) {
  std::ostringstream os;
  os << std::hex;
  for (uint8_t b : bytes) os << " " << (b < 16 ? "0" : "") << int(b);
  return os.str();
}

}  // namespace

ReferenceCpu::ReferenceCpu(uint32_t code_size) {
  if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) != UC_ERR_OK) {
    uc_ = nullptr;
    return;
  }
  // Unicorn maps whole pages only, so the range is widened at both ends: 0x1001 bytes from a page
  // border become 0x2000.
  auto map = [&](uint32_t begin, uint32_t size) {
    uc_mem_map(uc_, page_down(begin), page_up(begin + size) - page_down(begin), UC_PROT_ALL);
  };
  map(kTextVa, code_size);
  map(kDiffData, kDiffDataSize);
  map(kDiffStackLow, kDiffStackSize);
  map(kDiffScratch, kPage);
  uc_hook hook;
  // A processor exception such as a division by zero arrives here. Stopping the emulator makes
  // uc_emu_start return without an error, so the flag is what tells run() about it.
  auto on_interrupt = [](uc_engine* uc, uint32_t, void* self) {
    static_cast<ReferenceCpu*>(self)->faulted_ = true;
    uc_emu_stop(uc);
  };
  // A begin above the end makes the hook apply to all addresses. The unary plus turns the lambda
  // into a function pointer, which the cast needs.
  uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(+on_interrupt), this, 1, 0);
  if (!compare_flags_.attach(uc_, kTextVa, kTextVa + code_size - 1)) {
    uc_close(uc_);
    uc_ = nullptr;
  }
}

ReferenceCpu::~ReferenceCpu() {
  if (uc_) uc_close(uc_);
}

void ReferenceCpu::write(uint32_t va, const void* bytes, size_t size) {
  uc_mem_write(uc_, va, bytes, size);
  // Unicorn keeps translated code. Without dropping it, bytes written over code that already ran
  // could execute in their old form.
  uc_ctl_remove_cache(uc_, va, va + size);
}

void ReferenceCpu::read(uint32_t va, void* out, size_t size) { uc_mem_read(uc_, va, out, size); }

// load() does not touch the floating-point state, so this has to run before each case or a form
// would start with what the previous one left. The values mask all exceptions, round to nearest
// with 53-bit x87 precision, and mark the register stack empty.
void ReferenceCpu::reset_fpu() {
  const uint32_t fpcw = 0x027F, fpsw = 0, fptag = 0xFFFF, mxcsr = 0x1F80;
  uc_reg_write(uc_, UC_X86_REG_MXCSR, &mxcsr);
  uc_reg_write(uc_, UC_X86_REG_FPCW, &fpcw);
  uc_reg_write(uc_, UC_X86_REG_FPSW, &fpsw);
  uc_reg_write(uc_, UC_X86_REG_FPTAG, &fptag);
}

uint16_t ReferenceCpu::fcw() {
  uint16_t v = 0;
  uc_reg_read(uc_, UC_X86_REG_FPCW, &v);
  return v;
}

namespace {
// Follows the x86 register numbers used to index CpuState::gpr, where ECX and EDX come before EBX.
constexpr int kUcRegs[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                            UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
}  // namespace

void ReferenceCpu::load(const CpuState& s) {
  for (int i = 0; i < 8; ++i) uc_reg_write(uc_, kUcRegs[i], &s.gpr[i]);
  uc_reg_write(uc_, UC_X86_REG_EFLAGS, &s.eflags);
  uc_mem_write(uc_, kDiffData, s.data.data(), s.data.size());
  uc_mem_write(uc_, kDiffStackLow, s.stack.data(), s.stack.size());
}

// Reads as many bytes as the vectors already hold, so they must have their full window size before
// the call.
void ReferenceCpu::store(CpuState& s) {
  for (int i = 0; i < 8; ++i) uc_reg_read(uc_, kUcRegs[i], &s.gpr[i]);
  uc_reg_read(uc_, UC_X86_REG_EFLAGS, &s.eflags);
  uc_mem_read(uc_, kDiffData, s.data.data(), s.data.size());
  uc_mem_read(uc_, kDiffStackLow, s.stack.data(), s.stack.size());
}

// Runs from begin until execution reaches end. There is no time or instruction limit, so a form
// that never gets there would hang. The settle() call serves a compare in last place, which no
// later hook call would follow. Checking EIP rejects a run that stopped elsewhere, for example at
// a HLT.
bool ReferenceCpu::run(uint32_t begin, uint32_t end) {
  faulted_ = false;
  const uc_err e = uc_emu_start(uc_, begin, end, 0, 0);
  compare_flags_.settle(uc_);
  uint32_t eip = 0;
  uc_reg_read(uc_, UC_X86_REG_EIP, &eip);
  return e == UC_ERR_OK && !faulted_ && eip == end;
}

// The counters take their size from the member, not from the parameter, which is already moved
// from. This relies on names_ being declared before per_form_.
DifferentialBatch::DifferentialBatch(std::vector<std::string> form_names)
    : names_(std::move(form_names)), per_form_(names_.size()) {}

// guests_ and cases_ grow together, so one index links an input, its result and its check. Both
// functions are called only in run(), so whatever they refer to has to live until then.
void DifferentialBatch::add(size_t form, harness::GuestCase guest,
                            std::function<std::string(const harness::GuestResult&)> compare,
                            std::function<std::string()> input) {
  ++per_form_[form];
  guests_.push_back(std::move(guest));
  cases_.push_back({form, std::move(compare), std::move(input)});
}

// Moves the queued inputs out, so a batch can be run only once. If lifting or running fails, it
// returns before the results are indexed.
void DifferentialBatch::run(cg::Arch arch, const SnippetProgram& program) {
  std::vector<harness::GuestResult> results;
  ASSERT_NO_FATAL_FAILURE(lift_and_run_batch(arch, program, std::move(guests_), results));
  std::vector<uint32_t> failures(names_.size());
  for (size_t i = 0; i < cases_.size(); ++i) {
    const Case& c = cases_[i];
    const std::string why = c.compare(results[i]);
    if (why.empty()) continue;
    // Prints details for the first three failures of a form and merely counts the others; the
    // totals follow below.
    if (failures[c.form]++ < 3) {
      ADD_FAILURE() << arch_name(arch) << " " << names_[c.form] << " case " << i << ": " << c.input() << "\n ->" << why;
    }
  }
  for (size_t f = 0; f < names_.size(); ++f) {
    EXPECT_EQ(failures[f], 0u) << names_[f] << " failed " << failures[f] << " of " << per_form_[f];
  }
}

// Keeps a form from excusing a flag that the lifter itself claims to define, which would hide a
// wrong result. The declared flags are joined over all instructions of the form. The check goes
// one way: a row may declare more than the form masks.
void expect_masks_declared_undefined(const std::vector<InstructionForm>& forms) {
  for (const InstructionForm& form : forms) {
    uint32_t declared = 0;
    Decoder decoder(form.bytes, kTextVa);
    while (!decoder.at_end()) {
      const Instruction insn = decoder.next();
      if (const LiftRow* row = lifter_table().find(insn)) declared |= row->undefined.all();
    }
    EXPECT_EQ(form.undefined_flags & ~declared, 0u) << form.name << std::hex << ": masks " << form.undefined_flags
                                                    << ", its rows declare " << declared;
  }
}

harness::GuestCase cpu_case(uint32_t va, const CpuState& s) {
  harness::GuestCase c = default_case(va);
  std::memcpy(c.context.gpr, s.gpr, sizeof c.context.gpr);
  c.context.eflags = s.eflags;
  c.memory.push_back({kDiffData, s.data});
  c.memory.push_back({kDiffStackLow, s.stack});
  // Must stay the first watch, since compare_form_run reads the data window as memory[0].
  c.watches.push_back({kDiffData, kDiffDataSize});
  return c;
}

// Hands the results back through a parameter because ASSERT macros need a function that returns
// void. An unsupported instruction is recorded as a failure, but the cases still run.
void lift_and_run_batch(cg::Arch arch, const SnippetProgram& program, std::vector<harness::GuestCase> cases,
                        std::vector<harness::GuestResult>& results) {
  auto lifted = lift_snippets(program, arch);
  ASSERT_TRUE(lifted.ok()) << lifted.error();
  for (const auto& f : lifted->compiled) EXPECT_EQ(f.unsupported_count, 0u) << std::hex << f.entry;
  auto ran = run_batch(lifted.value(), std::move(cases));
  ASSERT_TRUE(ran.ok()) << ran.error();
  results = std::move(ran.value());
}

namespace {

// What differs between a lifted run of `form` and the reference's `want` ("" when nothing does).
std::string compare_form_run(const InstructionForm& form, const CpuState& want, const harness::GuestResult& r) {
  std::ostringstream why;
  if (r.context.exit_reason != static_cast<uint32_t>(ExitReason::Halt)) why << " exit reason " << r.context.exit_reason << ";";
  static const char* names[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
  for (int g = 0; g < 8; ++g) {
    if (r.context.gpr[g] != want.gpr[g]) why << std::hex << " " << names[g] << " " << r.context.gpr[g] << " != " << want.gpr[g] << ";";
  }
  if (form.inline_conditions) {
    size_t materialised = 0;
    // Shows whether conditions were answered inline or through the service call: the number of
    // calls must be exactly what the form states.
    for (const auto& call : r.calls) materialised += call.slot == static_cast<uint32_t>(ServiceSlot::MaterializeFlags);
    if (materialised != form.materialize_calls) why << " " << materialised << " materialize_flags calls;";
  }
  // The three windows are data, stack and conditions, in the order the watches were added. The
  // code below indexes them, so it returns early if one is lacking.
  if (r.memory.size() != 3) {
    why << " missing memory;";
    return why.str();
  }
  if (r.memory[0].bytes != want.data) {
    why << " data window differs:";
    for (size_t b = 0; b + 4 <= want.data.size(); b += 4) {
      uint32_t got = 0, expected = 0;
      std::memcpy(&got, &r.memory[0].bytes[b], 4);
      std::memcpy(&expected, &want.data[b], 4);
      if (got != expected) why << std::hex << " +" << b << " " << got << " != " << expected;
    }
    why << ";";
  }
  // PUSHFD and the POP after it used the word below the final ESP.
  std::vector<uint8_t> stack = r.memory[1].bytes;
  const uint32_t scratch = r.context.gpr[kEsp] - 4;
  for (uint32_t a = scratch; a < scratch + 4; ++a) {
    // The reference never ran the PUSHFD, so its bytes are copied over that one word before the
    // windows are compared.
    if (a >= kDiffStackLow && a < kDiffStackLow + kDiffStackSize) stack[a - kDiffStackLow] = want.stack[a - kDiffStackLow];
  }
  if (stack != want.stack) why << " stack window differs;";
  const auto& cond = r.memory[2].bytes;
  uint32_t pushed = 0;
  std::memcpy(&pushed, &cond[16], 4);
  // Flags the form leaves undefined are excluded from the comparison with the reference; DF is
  // always included.
  const uint32_t defined = (flag::kAll | flag::DF) & ~form.undefined_flags;
  if (((pushed ^ want.eflags) & defined) != 0 || !(pushed & 0x2)) {
    why << std::hex << " PUSHFD " << pushed << " != " << want.eflags << " (defined " << defined << ");";
  }
  // Conditions must agree with the flags the lifted code itself pushed, even where a flag is
  // undefined. If CF is undefined and was pushed as 1, condition 2 has to store 1, although the
  // reference may have left CF at 0.
  const uint32_t merged = (want.eflags & defined) | (pushed & form.undefined_flags);
  for (uint32_t code = 0; code < 16; ++code) {
    if (cond[code] != (condition_holds(merged, static_cast<Condition>(code)) ? 1 : 0)) {
      why << " condition " << code << " gives " << int(cond[code]) << ";";
    }
  }
  return why.str();
}

}  // namespace

void run_differential(cg::Arch arch, const std::vector<InstructionForm>& forms, const DifferentialOptions& options) {
  SnippetProgram program;
  const uint32_t spacing = options.form_spacing;
  std::vector<std::string> names;
  for (size_t i = 0; i < forms.size(); ++i) {
    const uint32_t va = kTextVa + static_cast<uint32_t>(i) * spacing;
    SnippetFunction f{va, form_function(forms[i]), {}};
    ASSERT_LE(f.bytes.size(), spacing) << forms[i].name;
    const auto& starts = forms[i].block_starts;
    for (size_t b = 0; b < starts.size(); ++b) {
      // Block starts are offsets into the form, and the last block also takes in the appended flag
      // checks. Starts 0 and 5 in a function of 130 bytes give blocks 0 to 5 and 5 to 130.
      const uint32_t end = b + 1 < starts.size() ? starts[b + 1] : static_cast<uint32_t>(f.bytes.size());
      f.blocks.push_back({va + starts[b], va + end});
    }
    program.functions.push_back(std::move(f));
    names.push_back(forms[i].name);
  }
  const uint32_t helper_va = differential_helper_va(forms.size(), spacing);
  if (!options.helper.empty()) program.functions.push_back({helper_va, options.helper, {}});
  ReferenceCpu reference(helper_va - kTextVa + static_cast<uint32_t>(options.helper.size()) + 1);
  ASSERT_TRUE(reference.ok());
  // The reference gets only the form's own bytes, so it stops before the flag checks. The helper
  // was added to the program last, which keeps function i matched to form i.
  for (size_t i = 0; i < forms.size(); ++i) reference.write(program.functions[i].va, forms[i].bytes);
  if (!options.helper.empty()) reference.write(helper_va, options.helper);

  DifferentialBatch batch(std::move(names));
  for (size_t f = 0; f < forms.size(); ++f) {
    const InstructionForm& form = forms[f];
    // Seeding by name gives each form its own sequence, so adding or reordering forms does not
    // change the cases of the others.
    Rng rng(options.seed ^ name_hash(form.name));
    const uint32_t va = program.functions[f].va;
    const uint32_t end = va + static_cast<uint32_t>(form.bytes.size());
    for (uint32_t k = 0; k < options.cases_per_form; ++k) {
      CpuState input, output;
      bool ran = false;
      // A random input may fault, as a division can. Forms that allow it draw again up to 200
      // times; for the others the loop ends after one try.
      for (int attempt = 0; attempt < 200 && !ran; ++attempt) {
        input = random_state(rng);
        if (form.setup) form.setup(rng, input);
        // The copy also gives the output windows their size, which store() relies on.
        output = input;
        reference.reset_fpu();
        reference.load(input);
        ran = reference.run(va, end);
        if (ran) reference.store(output);
        if (!form.regenerate_faults) break;
      }
      ASSERT_TRUE(ran) << form.name << ": the reference CPU faulted on case " << k << ": " << describe(input)
                       << "\n bytes:" << hex_bytes(form.bytes);
      harness::GuestCase c = cpu_case(va, input);
      // Sixteen condition bytes and the four pushed flag bytes. The fill value is neither 0 nor 1,
      // so a condition that was never stored is noticed.
      c.memory.push_back({kDiffConditions, std::vector<uint8_t>(20, 0xCC)});
      c.watches.push_back({kDiffStackLow, kDiffStackSize});
      c.watches.push_back({kDiffConditions, 20});
      // The states are captured by value because the next pass replaces them. The form can be
      // captured by reference, since `forms` outlives the run at the end of this function.
      batch.add(
          f, std::move(c), [&form, output](const harness::GuestResult& r) { return compare_form_run(form, output, r); },
          [&form, input] { return describe(input) + "\n bytes:" + hex_bytes(form.bytes); });
    }
  }
  batch.run(arch, program);
}

}  // namespace kavrin::test
