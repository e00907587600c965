// Flag liveness: a backward analysis over one function telling, for every instruction, whether
// the status group (OF, SF, ZF, AF, PF) or CF it writes can still be read. Unknown code counts
// as reading everything.
#include "recomp/lifter/mod.h"

namespace kavrin {

namespace {

// Answers true when the instruction overwrites both groups whatever they held, so nothing before
// it needs to produce them. INC and DEC are left to the default because they keep CF. Leaving a
// mnemonic out costs extra flag work, while adding one that keeps a flag would drop a value still
// read.
bool kills_both(const Instruction& insn) {
  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_ADD: case ZYDIS_MNEMONIC_AND: case ZYDIS_MNEMONIC_OR: case ZYDIS_MNEMONIC_XOR:
    case ZYDIS_MNEMONIC_SUB: case ZYDIS_MNEMONIC_NEG: case ZYDIS_MNEMONIC_TEST: case ZYDIS_MNEMONIC_CMP:
    case ZYDIS_MNEMONIC_COMISS: case ZYDIS_MNEMONIC_COMISD: case ZYDIS_MNEMONIC_UCOMISS:
    case ZYDIS_MNEMONIC_UCOMISD: case ZYDIS_MNEMONIC_FCOMI: case ZYDIS_MNEMONIC_FCOMIP:
    case ZYDIS_MNEMONIC_FUCOMI: case ZYDIS_MNEMONIC_FUCOMIP: case ZYDIS_MNEMONIC_POPF:
    case ZYDIS_MNEMONIC_POPFD: return true;
    case ZYDIS_MNEMONIC_SHL: case ZYDIS_MNEMONIC_SAR: case ZYDIS_MNEMONIC_SHR: {
      // A zero count leaves the flags as they were, so only a known non-zero count kills.
      if (insn.operand_count < 2) return false;
      const Operand& count = insn.operands[1];
      // The mask follows the processor, which uses the low five bits of the count: a shift by 33
      // counts as 1 and kills, a shift by 32 counts as 0 and does not. A count in CL is unknown
      // here, so it never kills.
      return count.kind == OperandKind::Imm8 && (count.imm & 31) != 0;
    }
    default: return false;
  }
}

// BT writes CF and leaves the others undefined: they keep what they were.
bool kills_carry_only(Mnemonic m) {
  // SAHF also loads SF, ZF, AF and PF, but it leaves OF alone. The status group is tracked as one
  // unit, so it has to stay live across SAHF.
  return m == ZYDIS_MNEMONIC_CLC || m == ZYDIS_MNEMONIC_STC || m == ZYDIS_MNEMONIC_SAHF || m == ZYDIS_MNEMONIC_BT;
}

// Mnemonics that need CF together with the status group, as JBE does with CF and ZF, or that count
// as reading everything. Some read less, ADC for instance takes CF alone; reporting too much keeps
// flags alive longer but never loses one.
bool uses_both(Mnemonic m) {
  switch (m) {
    case ZYDIS_MNEMONIC_AAA: case ZYDIS_MNEMONIC_AAS: case ZYDIS_MNEMONIC_ADC: case ZYDIS_MNEMONIC_SBB:
    case ZYDIS_MNEMONIC_CMC: case ZYDIS_MNEMONIC_CPUID: case ZYDIS_MNEMONIC_DAA: case ZYDIS_MNEMONIC_DAS:
    case ZYDIS_MNEMONIC_LAHF: case ZYDIS_MNEMONIC_PUSHF: case ZYDIS_MNEMONIC_PUSHFD: case ZYDIS_MNEMONIC_RCL:
    case ZYDIS_MNEMONIC_RCR: case ZYDIS_MNEMONIC_INTO: case ZYDIS_MNEMONIC_HLT: case ZYDIS_MNEMONIC_UD2:
    case ZYDIS_MNEMONIC_INT3:
    case ZYDIS_MNEMONIC_JNBE: case ZYDIS_MNEMONIC_JBE: case ZYDIS_MNEMONIC_SETNBE: case ZYDIS_MNEMONIC_SETBE:
    case ZYDIS_MNEMONIC_CMOVNBE: case ZYDIS_MNEMONIC_CMOVBE: case ZYDIS_MNEMONIC_FCMOVBE:
    case ZYDIS_MNEMONIC_FCMOVNBE: return true;
    default: return false;
  }
}

// These conditions test CF by itself, so a compare feeding one of them may still have a dead
// status group.
bool uses_carry_only(Mnemonic m) {
  switch (m) {
    case ZYDIS_MNEMONIC_JB: case ZYDIS_MNEMONIC_JNB: case ZYDIS_MNEMONIC_SETB: case ZYDIS_MNEMONIC_SETNB:
    case ZYDIS_MNEMONIC_CMOVB: case ZYDIS_MNEMONIC_CMOVNB: case ZYDIS_MNEMONIC_FCMOVB:
    case ZYDIS_MNEMONIC_FCMOVNB: return true;
    default: return false;
  }
}

// Conditions built from OF, SF, ZF or PF without CF: JL, for example, compares SF with OF, and
// LOOPE tests ZF beside its counter.
bool uses_status(Mnemonic m) {
  switch (m) {
    case ZYDIS_MNEMONIC_JZ: case ZYDIS_MNEMONIC_JNZ: case ZYDIS_MNEMONIC_JNLE: case ZYDIS_MNEMONIC_JNL:
    case ZYDIS_MNEMONIC_JL: case ZYDIS_MNEMONIC_JLE: case ZYDIS_MNEMONIC_JO: case ZYDIS_MNEMONIC_JNO:
    case ZYDIS_MNEMONIC_JP: case ZYDIS_MNEMONIC_JNP: case ZYDIS_MNEMONIC_JS: case ZYDIS_MNEMONIC_JNS:
    case ZYDIS_MNEMONIC_LOOPE: case ZYDIS_MNEMONIC_LOOPNE:
    case ZYDIS_MNEMONIC_SETZ: case ZYDIS_MNEMONIC_SETNZ: case ZYDIS_MNEMONIC_SETNLE: case ZYDIS_MNEMONIC_SETNL:
    case ZYDIS_MNEMONIC_SETL: case ZYDIS_MNEMONIC_SETLE: case ZYDIS_MNEMONIC_SETO: case ZYDIS_MNEMONIC_SETNO:
    case ZYDIS_MNEMONIC_SETP: case ZYDIS_MNEMONIC_SETNP: case ZYDIS_MNEMONIC_SETS: case ZYDIS_MNEMONIC_SETNS:
    case ZYDIS_MNEMONIC_CMOVZ: case ZYDIS_MNEMONIC_CMOVNZ: case ZYDIS_MNEMONIC_CMOVNLE: case ZYDIS_MNEMONIC_CMOVNL:
    case ZYDIS_MNEMONIC_CMOVL: case ZYDIS_MNEMONIC_CMOVLE: case ZYDIS_MNEMONIC_CMOVO: case ZYDIS_MNEMONIC_CMOVNO:
    case ZYDIS_MNEMONIC_CMOVP: case ZYDIS_MNEMONIC_CMOVNP: case ZYDIS_MNEMONIC_CMOVS: case ZYDIS_MNEMONIC_CMOVNS:
    case ZYDIS_MNEMONIC_FCMOVE: case ZYDIS_MNEMONIC_FCMOVNE: case ZYDIS_MNEMONIC_FCMOVU:
    case ZYDIS_MNEMONIC_FCMOVNU: return true;
    default: return false;
  }
}

// The join where control can go two ways: a group is live if one of the successors reads it.
LiveOut either(LiveOut a, LiveOut b) { return {a.status || b.status, a.carry || b.carry}; }

}  // namespace

// One backward step: takes what is live after the instruction and returns what is live before it.
// Kills are applied ahead of uses, because an instruction reads its inputs before it writes. With
// JZ, {false, false} becomes {true, false}; a CMP before it turns that back into {false, false}.
// Without call effects, returns, calls and indirect jumps count as reading both groups.
LiveOut flag_effect(const Instruction& insn, LiveOut live, const CallFlagEffects* calls) {
  if (kills_both(insn)) live = {false, false};
  if (kills_carry_only(insn.mnemonic)) live.carry = false;
  const bool returns_read = !calls || calls->returns_read;
  // Tested before the pass set since one call can be in both; a callee that overwrites the flags
  // first makes them dead even if something after the call reads them.
  if (calls && calls->kill.count(insn.address)) return {false, false};
  if (calls && calls->pass.count(insn.address)) {
    // A jump through an import slot: the handler returns to this function's caller.
    if (insn.flow == FlowClass::IndirectBranch) return {returns_read, returns_read};
    return live;
  }
  // Transfers whose readers lie outside this block are settled here. Direct jumps, conditional or
  // not, fall through to the mnemonic tests below, so a JZ still marks the status group.
  switch (insn.flow) {
    case FlowClass::Return: return {returns_read, returns_read};
    case FlowClass::IndirectBranch:
      // A switch: what its cases read is the block's live-out.
      if (calls && calls->tables && switch_table(insn, *calls->tables)) return live;
      return {true, true};
    case FlowClass::Call:
    case FlowClass::IndirectCall: return {true, true};
    default: break;
  }
  if (uses_both(insn.mnemonic)) return {true, true};
  // Sets its own group and leaves the other as it came, so a carry needed further on stays live
  // across a JZ.
  if (uses_status(insn.mnemonic)) live.status = true;
  if (uses_carry_only(insn.mnemonic)) live.carry = true;
  return live;
}

namespace {

// A stub that only jumps through an import slot: the runtime's handler neither reads nor writes
// the guest's flags, so what the code after the call reads is what the caller left.
bool is_import_stub(const PeImage& pe, uint32_t va) { return stub_import_index(pe, va).has_value(); }

}  // namespace

// Tells whether the flags held on entry to va can be dropped. The scan of the callee's first
// instructions is cached per address in flags_dead_entries, with false as a placeholder until the
// result is stored. Failing that, an import stub or quiet entry qualifies, but such a callee hands
// the flags on, so a status group still live at the current instruction rules it out.
bool flags_dead_at(FunctionLifter& l, uint32_t va) {
  auto [it, fresh] = l.flags_dead_entries.try_emplace(va, false);
  if (fresh) it->second = writes_flags_first(*l.pe, va);
  if (it->second) return true;
  if (l.status_flags_live) return false;
  const ProgramFlags* program = l.call_flags ? l.call_flags->program : nullptr;
  return is_import_stub(*l.pe, va) || (program && program->quiet_entries.count(va));
}

// Sorts the calls of a function into those that hand the flags through (pass) and those whose
// callee overwrites them first (kill), for flag_effect to look up by instruction address. A call
// in neither set counts as reading everything. The result keeps the program and tables pointers,
// so both must outlive it.
CallFlagEffects call_flag_effects(const PeImage& pe, const EntrySet& entries,
                                  const BlockCodes& codes, const ProgramFlags* program,
                                  const JumpTableMap* tables) {
  CallFlagEffects out;
  out.program = program;
  out.tables = tables;
  std::map<uint32_t, bool> first;
  for (const auto& code : codes) {
    if (!code) continue;
    for (const Instruction& insn : code->instructions) {
      if (!insn.valid) continue;
      // A jump through an import slot leaves the function; flag_effect treats it as a return when
      // it finds it in the pass set.
      if (insn.mnemonic == ZYDIS_MNEMONIC_JMP && insn.flow == FlowClass::IndirectBranch && is_import_operand(insn, pe)) {
        out.pass.insert(insn.address);
      }
      if (insn.mnemonic != ZYDIS_MNEMONIC_CALL) continue;
      if (insn.flow == FlowClass::IndirectCall &&
          (is_import_operand(insn, pe) || (program && program->indirect_quiet))) {
        out.pass.insert(insn.address);
      }
      if (insn.flow != FlowClass::Call) continue;
      // Checked before the entry test, so a stub passes the flags on even when its address is not
      // in the entry set.
      if (is_import_stub(pe, insn.target)) out.pass.insert(insn.address);
      if (!entries.count(insn.target)) continue;
      if (program && program->quiet_entries.count(insn.target)) out.pass.insert(insn.address);
      // Caches the scan per target: a function called from ten places is decoded once.
      auto [it, fresh] = first.try_emplace(insn.target, false);
      if (fresh) it->second = writes_flags_first(pe, insn.target);
      if (it->second) out.kill.insert(insn.address);
    }
  }
  return out;
}

// Decodes forward from va, then runs flag_effect backward over what it collected, and answers true
// if neither group is read before being overwritten. PUSH EBP, MOV EBP,ESP, SUB ESP,8 gives true
// through the SUB; an ADC ahead of the SUB gives false. Unmapped bytes, or a run that ends without
// a kill, also give false.
bool writes_flags_first(const PeImage& pe, uint32_t va) {
  auto bytes = bytes_at_va(pe, va);
  if (!bytes) return false;
  // A prologue sets the flags within a few instructions; stop at the first transfer of control.
  constexpr size_t kScanLimit = 16;
  std::vector<Instruction> run;
  Decoder dec(*bytes, va);
  while (!dec.at_end() && run.size() < kScanLimit) {
    Instruction insn = dec.next();
    if (!insn.valid || insn.flow != FlowClass::Next) break;
    run.push_back(insn);
    // The killing instruction is kept in the run, and nothing after it can change the answer.
    if (kills_both(insn)) break;
  }
  // Starts from everything live, so a run cut short by the limit or a branch cannot pass for one
  // that overwrites the flags.
  LiveOut live{true, true};
  for (size_t k = run.size(); k-- > 0;) live = flag_effect(run[k], live);
  return !live.status && !live.carry;
}

// Spreads a block's live-out over its instructions. Each entry is recorded before the
// instruction's own effect is applied, so it says whether the flags are read afterwards. For CMP
// then JZ with nothing live at the end, JZ gets false for both, and CMP gets status true and carry
// false.
InstructionLiveness block_flag_liveness(const std::vector<Instruction>& instructions, LiveOut live,
                                        const CallFlagEffects* calls) {
  InstructionLiveness out;
  out.status.assign(instructions.size(), true);
  out.carry.assign(instructions.size(), true);
  for (size_t i = instructions.size(); i-- > 0;) {
    out.status[i] = live.status;
    out.carry[i] = live.carry;
    if (instructions[i].valid) live = flag_effect(instructions[i], live, calls);
  }
  return out;
}

// An address that is not a block start of this function has no entry, and counts as reading the
// flags.
bool status_live_in(const FlagLiveness& maps, uint32_t va) {
  auto it = maps.status.find(va);
  return it == maps.status.end() ? true : it->second;
}

LiveOut flags_live_in(const FlagLiveness& maps, uint32_t va) {
  auto carry = maps.carry.find(va);
  return {status_live_in(maps, va), carry == maps.carry.end() ? true : carry->second};
}

bool record_live_in(const FlagLiveness& maps, uint32_t va) {
  const LiveOut live = flags_live_in(maps, va);
  return live.status || live.carry;
}

// Joins the live-in values of the block's successors, as far as the maps know them so far. The
// last instruction's own reads are not included; the caller adds them by running flag_effect over
// the block.
LiveOut block_live_out(const FlagLiveness& maps, const BlockCode& code, uint32_t end_va, const CallFlagEffects* calls) {
  if (code.instructions.empty() || code.ends_undecodable) return {true, true};
  const Instruction& last = code.instructions.back();
  switch (last.mnemonic) {
    case ZYDIS_MNEMONIC_HLT:
    case ZYDIS_MNEMONIC_UD2:
    case ZYDIS_MNEMONIC_INT3: return {true, true};
    case ZYDIS_MNEMONIC_JCXZ:
    case ZYDIS_MNEMONIC_JECXZ:
    case ZYDIS_MNEMONIC_LOOP:
    case ZYDIS_MNEMONIC_LOOPE:
    // Picked out by mnemonic ahead of the flow switch, so that both the target and the
    // fall-through at end_va are counted.
    case ZYDIS_MNEMONIC_LOOPNE: return either(flags_live_in(maps, last.target), flags_live_in(maps, end_va));
    default: break;
  }
  switch (last.flow) {
    case FlowClass::UnconditionalBranch:
      if (!maps.status.count(last.target) && calls && calls->program &&
          calls->program->quiet_entries.count(last.target)) {
        // A tail call: the flags reach this function's return untouched.
        return {calls->returns_read, calls->returns_read};
      }
      return flags_live_in(maps, last.target);
    case FlowClass::IndirectBranch:
      // The switch's default is reached only by an index the bounds check before it refuses.
      if (const JumpTable* table = calls && calls->tables ? switch_table(last, *calls->tables) : nullptr) {
        // False for both is the neutral start for the join; each case target can then only add
        // readers.
        LiveOut live{false, false};
        for (uint32_t t : table->targets) live = either(live, flags_live_in(maps, t));
        return live;
      }
      return {true, true};
    // Has no bearing on the block's live-in: flag_effect replaces it at the return with
    // returns_read.
    case FlowClass::Return: return {true, true};
    case FlowClass::ConditionalBranch: return either(flags_live_in(maps, last.target), flags_live_in(maps, end_va));
    case FlowClass::Call:
    case FlowClass::IndirectCall:
      // Discovery found that this call never returns (exit, abort): nothing runs after it.
      if (calls && calls->program && !maps.status.count(end_va)) return {false, false};
      return flags_live_in(maps, end_va);
    default: return flags_live_in(maps, end_va);
  }
}

// Decodes the blocks and hands them to the overload below. A block that fails to decode leaves a
// null at its index, which keeps codes in step with block_starts.
FlagLiveness function_flag_liveness(const PeImage& pe, const DiscoveredFunction& function,
                                    const std::vector<uint32_t>& block_starts, const CallFlagEffects* calls) {
  BlockCodes codes;
  codes.reserve(block_starts.size());
  for (size_t i = 0; i < block_starts.size(); ++i) {
    std::optional<BlockCode> code = decode_ir_block(pe, function, block_starts, i);
    codes.push_back(code ? std::make_shared<const BlockCode>(std::move(*code)) : nullptr);
  }
  return function_flag_liveness(block_starts, codes, calls);
}

// Iterates to a fixed point. Values start at false and can only turn true, so the loop ends.
// Starting from true would let a loop that never touches the flags keep itself live. The seeding
// also gives every block start its map entry, which block_live_out uses to tell targets inside the
// function from those outside. Needs one codes element per block start.
FlagLiveness function_flag_liveness(const std::vector<uint32_t>& block_starts,
                                    const BlockCodes& codes, const CallFlagEffects* calls) {
  FlagLiveness maps;
  for (uint32_t va : block_starts) {
    maps.status[va] = false;
    maps.carry[va] = false;
  }
  for (bool changed = true; changed;) {
    changed = false;
    // Later blocks go first because liveness flows backward, so straight-line code settles in few
    // passes and mainly loops need more.
    for (size_t i = block_starts.size(); i-- > 0;) {
      // Stands as the answer for a block that was not decoded: it may read everything.
      LiveOut live{true, true};
      if (codes[i]) {
        live = block_live_out(maps, *codes[i], codes[i]->end, calls);
        const auto& insns = codes[i]->instructions;
        for (size_t k = insns.size(); k-- > 0;) {
          if (insns[k].valid) live = flag_effect(insns[k], live, calls);
        }
      }
      bool& status = maps.status[block_starts[i]];
      bool& carry = maps.carry[block_starts[i]];
      // Compared before the new values are stored, since status and carry are references into the
      // maps.
      if (status != live.status || carry != live.carry) changed = true;
      status = live.status;
      carry = live.carry;
    }
  }
  return maps;
}

}  // namespace kavrin
