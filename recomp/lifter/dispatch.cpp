// The lifter's one dispatch table: every family's rows, ordered by mnemonic.
#include "recomp/lifter/mod.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace kavrin {

namespace {

// Maps a decoded instruction to the handler that lifts it. On first use the rows of the eight
// families are merged and sorted by mnemonic, and two rows that could claim the same instruction
// abort the program; after that the table is constant. lift_instruction finds a row and calls its
// handler, and declines when there is no row or the row's handler is null. lifter_family instead
// rescans the families to name the one responsible.
bool has_xmm_operand(const Instruction& insn) {
  for (size_t i = 0; i < insn.operand_count; ++i) {
    const Operand& op = insn.operands[i];
    if (op.kind == OperandKind::Register && reg_class(op.reg) == RegClass::Xmm) return true;
  }
  return false;
}

bool form_matches(OperandForm form, const Instruction& insn) {
  switch (form) {
    case OperandForm::Any: return true;
    case OperandForm::Xmm: return has_xmm_operand(insn);
    case OperandForm::NoXmm: return !has_xmm_operand(insn);
  }
  return false;
}

// Only Xmm against NoXmm is disjoint, so a mnemonic can have at most two rows. That is what MOVSD
// needs, being both a string move and an SSE scalar move.
bool forms_overlap(OperandForm a, OperandForm b) {
  return a == OperandForm::Any || b == OperandForm::Any || a == b;
}

bool by_mnemonic(const LiftRow& a, const LiftRow& b) { return a.mnemonic < b.mnemonic; }

}  // namespace

Result<DispatchTable, std::string> DispatchTable::build(std::span<const std::span<const LiftRow>> families) {
  DispatchTable table;
  for (std::span<const LiftRow> rows : families) table.rows_.insert(table.rows_.end(), rows.begin(), rows.end());
  // Puts rows of equal mnemonic side by side, which both the overlap check below and the binary
  // search in find rely on.
  std::stable_sort(table.rows_.begin(), table.rows_.end(), by_mnemonic);
  for (size_t i = 0; i < table.rows_.size(); ++i) {
    for (size_t j = i + 1; j < table.rows_.size() && table.rows_[j].mnemonic == table.rows_[i].mnemonic; ++j) {
      if (!forms_overlap(table.rows_[i].form, table.rows_[j].form)) continue;
      const char* name = ZydisMnemonicGetString(table.rows_[i].mnemonic);
      return err("two lifter rows claim " + std::string(name ? name : "an unnamed mnemonic"));
    }
  }
  return table;
}

// At most one row can match, since build rejects overlaps. A row with a null handler is returned
// like the others, so callers must test the handler too.
const LiftRow* DispatchTable::find(const Instruction& insn) const {
  const LiftRow key{insn.mnemonic, kDeclined};
  auto [first, last] = std::equal_range(rows_.begin(), rows_.end(), key, by_mnemonic);
  for (auto it = first; it != last; ++it) {
    if (form_matches(it->form, insn)) return &*it;
  }
  return nullptr;
}

const DispatchTable& lifter_table() {
  static const DispatchTable table = [] {
    const std::array<std::span<const LiftRow>, 8> families = {
        control_flow_rows(), misc_rows(), flags_rows(), integer_rows(),
        shift_bit_rows(),    x87_rows(),  simd_rows(),  string_rows(),
    };
    auto built = DispatchTable::build(families);
    if (!built) {
      std::fprintf(stderr, "kavrin-recomp: %s\n", built.error().c_str());
      std::abort();
    }
    return std::move(*built);
  }();
  return table;
}

// Must list the same families as lifter_table, or the name given here stops agreeing with what
// gets lifted.
const char* lifter_family(const Instruction& insn) {
  const std::pair<const char*, std::span<const LiftRow>> families[] = {
      {"control flow", control_flow_rows()}, {"misc", misc_rows()},  {"flags", flags_rows()},
      {"integer", integer_rows()},           {"shift/bit", shift_bit_rows()}, {"x87", x87_rows()},
      {"simd", simd_rows()},                 {"string", string_rows()},
  };
  for (const auto& [name, rows] : families) {
    for (const LiftRow& row : rows) {
      if (row.mnemonic == insn.mnemonic && row.handler && form_matches(row.form, insn)) return name;
    }
  }
  return "declined";
}

FlowOutcome lift_instruction(FunctionLifter& l, const Instruction& insn) {
  const LiftRow* row = lifter_table().find(insn);
  if (!row || !row->handler) return FlowOutcome::Declined;
  return row->handler(l, insn);
}

}  // namespace kavrin
