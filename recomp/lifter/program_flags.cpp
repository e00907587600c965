// Flags across calls and returns, over the whole program: which entries may read a flag before
// writing one, and which return into code that may. Code built by a C compiler almost never does
// either, so most calls pass the flags through and most returns drop the pending record instead
// of storing it into the context.
#include <algorithm>

#include "recomp/lifter/mod.h"
#include "recomp/parallel.h"

namespace kavrin {

namespace {

// One entry's code under the current assumptions.
struct EntryFacts {
  bool lifted = false;
  bool reads_at_entry = false;
  std::vector<uint32_t> loud;  // entries returning into a reader here
  std::vector<uint32_t> tails;  // entries this one jumps to: their returns are its own
  bool loud_indirect = false;  // an indirect call returns into a reader, or an unknown tail call
  bool tail_unknown = false;   // a jump to code no entry starts
};

bool any(LiveOut l) { return l.status || l.carry; }

// The code entered at `entry`: the blocks of `graph` it compiles (compiled_blocks).
struct EntryCode {
  uint32_t entry = 0;
  const BlockGraph* graph = nullptr;
  std::optional<std::vector<bool>> needed;
};

EntryFacts entry_facts(const PeImage& pe, const EntryCode& code, const JumpTableMap& tables, const EntrySet& entries,
                       const ProgramFlags& program) {
  EntryFacts out;
  if (!code.needed) return out;
  out.lifted = true;
  const BlockGraph& graph = *code.graph;
  const std::vector<bool>& needed = *code.needed;
  CallFlagEffects calls = call_flag_effects(pe, entries, graph.codes, &program, &tables);
  calls.returns_read = !program.quiet_returns.count(code.entry);
  const FlagLiveness live = function_flag_liveness(graph.starts, graph.codes, &calls);
  out.reads_at_entry = any(flags_live_in(live, code.entry));

  auto compiled_here = [&](uint32_t va) {
    const auto it = std::lower_bound(graph.starts.begin(), graph.starts.end(), va);
    return it != graph.starts.end() && *it == va && needed[static_cast<size_t>(it - graph.starts.begin())];
  };
  for (size_t i = 0; i < graph.starts.size(); ++i) {
    if (!needed[i] || !graph.codes[i]) continue;
    const BlockCode& block = *graph.codes[i];
    for (const Instruction& insn : block.instructions) {
      if (!insn.valid) break;
      if (insn.flow == FlowClass::Call || insn.flow == FlowClass::IndirectCall) {
        // An import's handler returns to the caller itself: no guest return lies between.
        if (insn.flow == FlowClass::IndirectCall && is_import_operand(insn, pe)) continue;
        const uint32_t next = saturating_next(insn);
        if (!live.status.count(next) || !any(flags_live_in(live, next))) continue;  // never returns, or no reader
        if (insn.flow == FlowClass::Call && insn.has_target && entries.count(insn.target)) {
          out.loud.push_back(insn.target);
        } else {
          out.loud_indirect = true;
        }
      } else if (insn.flow == FlowClass::IndirectBranch && !tables.count(insn.address) && !is_import_operand(insn, pe)) {
        out.tail_unknown = true;
      }
    }
    // Transfers to code this entry does not compile are tail calls.
    for (uint32_t to : block_successors(block, tables, /*call_returns=*/false)) {
      if (compiled_here(to)) continue;
      if (entries.count(to)) {
        out.tails.push_back(to);
      } else {
        out.tail_unknown = true;
      }
    }
  }
  return out;
}

// ProgramFlags::register_returns from every entry's facts.
EntrySet register_returns(const std::vector<uint32_t>& all, const std::vector<EntryFacts>& facts) {
  std::set<uint32_t> through_context;
  for (size_t k = 0; k < all.size(); ++k) {
    if (facts[k].tail_unknown) through_context.insert(all[k]);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t k = 0; k < all.size(); ++k) {
      if (through_context.count(all[k])) continue;
      const auto& tails = facts[k].tails;
      if (std::any_of(tails.begin(), tails.end(), [&](uint32_t to) { return through_context.count(to) != 0; })) {
        through_context.insert(all[k]);
        grew = true;
      }
    }
  }
  EntrySet out;
  for (size_t k = 0; k < all.size(); ++k) {
    if (facts[k].lifted && !through_context.count(all[k])) out.insert(all[k]);
  }
  return out;
}

}  // namespace

ProgramFlags program_flags(const PeImage& pe, const ProgramGraphs& graphs, const std::vector<SharedEntry>& shared,
                           const JumpTableMap& tables, const EntrySet& entries, unsigned jobs) {
  std::map<uint32_t, uint32_t> blocks_of;  // every entry and the function whose blocks it lifts
  for (uint32_t va : graphs.functions) blocks_of.emplace(va, va);
  for (const SharedEntry& s : shared) blocks_of.emplace(s.entry, s.blocks_of);
  std::vector<uint32_t> all;
  for (const auto& [va, owner] : blocks_of) all.push_back(va);
  // Which blocks each entry compiles stays the same from round to round.
  std::vector<EntryCode> code(all.size());
  parallel_for(all.size(), jobs, [&](size_t k) {
    code[k].entry = all[k];
    code[k].graph = &graphs.of(blocks_of.at(all[k]));
    code[k].needed = compiled_blocks(*code[k].graph, all[k], entries, tables);
  });

  // Both facts only ever go from quiet to loud, so rounds from all-quiet reach the least
  // solution. Every round sees only the previous round's answers: the same for any `jobs`.
  ProgramFlags program;
  program.quiet_entries.insert(all.begin(), all.end());
  program.quiet_returns.insert(all.begin(), all.end());
  program.indirect_quiet = true;
  program.x87_empty_unseen = !saves_x87_registers(graphs);
  constexpr int kMaxRounds = 16;
  for (int round = 0; round < kMaxRounds; ++round) {
    std::vector<EntryFacts> facts(all.size());
    parallel_for(all.size(), jobs, [&](size_t k) { facts[k] = entry_facts(pe, code[k], tables, entries, program); });
    ProgramFlags next = program;
    bool every_return = false;
    for (size_t k = 0; k < all.size(); ++k) {
      const EntryFacts& f = facts[k];
      if (f.reads_at_entry) next.quiet_entries.erase(all[k]);
      for (uint32_t to : f.loud) next.quiet_returns.erase(to);
      every_return |= f.loud_indirect;
      if (program.quiet_returns.count(all[k])) continue;
      for (uint32_t to : f.tails) next.quiet_returns.erase(to);
      every_return |= f.tail_unknown;
    }
    if (every_return) next.quiet_returns.clear();
    // An indirect call may reach any function that is compiled; the shared entries inside
    // functions are reached by jumps only.
    for (size_t k = 0; k < all.size(); ++k) {
      const bool function = blocks_of.at(all[k]) == all[k];
      if (function && facts[k].lifted && !next.quiet_entries.count(all[k])) next.indirect_quiet = false;
    }
    const bool same = next.quiet_entries == program.quiet_entries && next.quiet_returns == program.quiet_returns &&
                      next.indirect_quiet == program.indirect_quiet;
    program = std::move(next);
    if (same || round + 1 == kMaxRounds) program.register_returns = register_returns(all, facts);
    if (same) return program;
  }
  ProgramFlags live;  // no answer in time: every flag stays live
  live.x87_empty_unseen = program.x87_empty_unseen;
  live.register_returns = std::move(program.register_returns);
  return live;
}

}  // namespace kavrin
