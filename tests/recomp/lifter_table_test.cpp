/*
 * Checks the table that takes a decoded instruction to its lift handler by mnemonic and operand
 * form. Rows come in one list per family; DispatchTable::build joins the lists and reports an
 * error when two rows could answer for the same instruction. The lookup tests turn raw bytes into
 * an instruction, pass it to lifter_table().find and compare the row's form or handler. A
 * kDeclined row marks a mnemonic as known but not lifted, so finding a row does not by itself mean
 * there is a lift.
 */
#include "recomp/lifter/mod.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kavrin {
namespace {

// Returns just the first instruction in the bytes, decoded as if it sat at 0x401000.
Instruction decode(std::vector<uint8_t> bytes) {
  Decoder dec(bytes, 0x401000);
  return dec.next();
}

FlowOutcome lift_a(FunctionLifter&, const Instruction&) { return FlowOutcome::Continue; }
FlowOutcome lift_b(FunctionLifter&, const Instruction&) { return FlowOutcome::Terminated; }

// The spans own no rows, so the lists behind them have to outlive the array.
std::array<std::span<const LiftRow>, 8> every_family() {
  return {control_flow_rows(), misc_rows(), flags_rows(), integer_rows(),
          shift_bit_rows(),    x87_rows(),  simd_rows(),  string_rows()};
}

TEST(LifterTable, EveryFamilyTogetherBuildsWithoutAClash) {
  const auto families = every_family();
  auto table = DispatchTable::build(families);
  ASSERT_TRUE(table) << table.error();
  // Equal counts tie this list of families to the shared table: a family left out of one of them
  // shows up here.
  EXPECT_EQ(table->rows().size(), lifter_table().rows().size());
}

TEST(LifterTable, TwoRowsClaimingOneMnemonicAndFormFailToBuild) {
  struct Case {
    const char* what;
    std::vector<LiftRow> rows;
    bool builds;
  };
  // A row written without a form stands for any form, so it overlaps an Xmm or NoXmm row of the
  // same mnemonic. Xmm and NoXmm exclude each other and may share one.
  const std::vector<Case> cases = {
      {"one mnemonic twice", {{ZYDIS_MNEMONIC_ADD, lift_a}, {ZYDIS_MNEMONIC_ADD, lift_b}}, false},
      {"a declined row beside a handler", {{ZYDIS_MNEMONIC_ADD, lift_a}, {ZYDIS_MNEMONIC_ADD, kDeclined}}, false},
      {"any form beside a narrower one",
       {{ZYDIS_MNEMONIC_MOVSD, lift_a, OperandForm::Xmm}, {ZYDIS_MNEMONIC_MOVSD, lift_b}}, false},
      {"one narrow form twice",
       {{ZYDIS_MNEMONIC_MOVSD, lift_a, OperandForm::NoXmm}, {ZYDIS_MNEMONIC_MOVSD, lift_b, OperandForm::NoXmm}}, false},
      {"disjoint forms", {{ZYDIS_MNEMONIC_MOVSD, lift_a, OperandForm::Xmm}, {ZYDIS_MNEMONIC_MOVSD, lift_b, OperandForm::NoXmm}}, true},
      {"two mnemonics", {{ZYDIS_MNEMONIC_ADD, lift_a}, {ZYDIS_MNEMONIC_SUB, lift_a}}, true},
  };
  for (const Case& c : cases) {
    const std::array<std::span<const LiftRow>, 1> families = {c.rows};
    auto table = DispatchTable::build(families);
    EXPECT_EQ(bool(table), c.builds) << c.what;
    if (!table) {
      EXPECT_NE(table.error().find("two lifter rows claim "), std::string::npos) << c.what;
    }
  }
  // A family claiming what another family holds already.
  const LiftRow stray[] = {{ZYDIS_MNEMONIC_MOV, lift_a}};
  // The stray row goes in as a family of its own, so the clash with mov appears only if build
  // compares rows across families.
  auto families = every_family();
  std::vector<std::span<const LiftRow>> with_stray(families.begin(), families.end());
  with_stray.push_back(stray);
  auto table = DispatchTable::build(with_stray);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error(), "two lifter rows claim mov");
}

// The string instructions and the SSE2 scalar ones share the mnemonics MOVSD and CMPSD, so the
// mnemonic alone cannot choose the handler.
TEST(LifterTable, TheOperandFormPicksTheRowOfMovsdAndCmpsd) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    OperandForm form;  // of the row found
  };
  const std::vector<Case> cases = {
      {"string movsd", {0xA5}, OperandForm::NoXmm},
      {"rep movsd", {0xF3, 0xA5}, OperandForm::NoXmm},
      {"movsd xmm0, xmm1", {0xF2, 0x0F, 0x10, 0xC1}, OperandForm::Xmm},
      {"movsd [eax], xmm2", {0xF2, 0x0F, 0x11, 0x10}, OperandForm::Xmm},
      {"string cmpsd", {0xA7}, OperandForm::NoXmm},
  };
  for (const Case& c : cases) {
    const Instruction insn = decode(c.bytes);
    ASSERT_TRUE(insn.valid) << c.what;
    const LiftRow* row = lifter_table().find(insn);
    ASSERT_NE(row, nullptr) << c.what;
    EXPECT_EQ(row->form, c.form) << c.what;
    EXPECT_NE(row->handler, kDeclined) << c.what;
  }
  // The SSE2 compare CMPSD finds its declined row.
  const LiftRow* compare = lifter_table().find(decode({0xF2, 0x0F, 0xC2, 0xC1, 0x00}));
  // These bytes are cmpsd xmm0, xmm1, 0; the final 0x00 is the predicate operand, and the
  // instruction is incomplete without it.
  ASSERT_NE(compare, nullptr);
  EXPECT_EQ(compare->form, OperandForm::Xmm);
  EXPECT_EQ(compare->handler, kDeclined);
}

TEST(LifterTable, EveryTransferOfControlHasARow) {
  const std::vector<std::vector<uint8_t>> transfers = {
      {0xC3},              // ret
      {0xC2, 0x08, 0x00},  // ret 8
      {0xCB},              // retf
      {0xCF},              // iretd
      {0x66, 0xCF},        // iret
      {0x0F, 0x35},        // sysexit
      {0xEB, 0xFE},        // jmp rel8
      {0xFF, 0xE0},        // jmp eax
      {0xEA, 0, 0, 0, 0, 0, 0},  // jmp far
      {0xE8, 0, 0, 0, 0},  // call rel32
      {0xFF, 0xD0},        // call eax
      {0x74, 0x00},        // jz
      {0x0F, 0x8F, 0, 0, 0, 0},  // jnle rel32
      {0xE3, 0x00},        // jecxz
      {0x67, 0xE3, 0x00},  // jcxz
      {0xE2, 0x00},        // loop
      {0xE1, 0x00},        // loope
      {0xE0, 0x00},        // loopne
  };
  const auto flow = control_flow_rows();
  for (const auto& bytes : transfers) {
    const Instruction insn = decode(bytes);
    ASSERT_TRUE(insn.valid);
    const LiftRow* row = lifter_table().find(insn);
    ASSERT_NE(row, nullptr) << ZydisMnemonicGetString(insn.mnemonic);
    // Rows are matched by mnemonic and handler, not by address, so it makes no difference whether
    // the table holds copies. A declined row passes too, as long as the control flow family
    // supplies it.
    EXPECT_TRUE(std::any_of(flow.begin(), flow.end(),
                            [&](const LiftRow& r) { return r.mnemonic == row->mnemonic && r.handler == row->handler; }))
        << ZydisMnemonicGetString(insn.mnemonic);
  }
}

// The README's "Not lifted" item names the declined rows, no more and no fewer.
TEST(LifterTable, ReadmeNotLiftedListIsTheDeclinedRows) {
  std::ifstream in(std::string(KAVRIN_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const size_t start = readme.find("\n- Not lifted");
  ASSERT_NE(start, std::string::npos);
  // The item runs to the next blank line. If none follows, end is npos and substr stops at the end
  // of the text.
  const size_t end = readme.find("\n\n", start + 1);
  const std::string item = readme.substr(start, end - start);
  std::set<std::string> listed;
  const std::regex name("`([A-Z0-9]+)`");
  for (auto it = std::sregex_iterator(item.begin(), item.end(), name); it != std::sregex_iterator(); ++it) {
    listed.insert((*it)[1]);
  }
  // A set, because one mnemonic can have several rows. CMPSD belongs here for its Xmm row although
  // its string form has a handler.
  std::set<std::string> declined;
  for (const LiftRow& row : lifter_table().rows()) {
    if (row.handler != kDeclined) continue;
    std::string s = ZydisMnemonicGetString(row.mnemonic);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    declined.insert(s);
  }
  // Guards against two empty sets comparing equal.
  EXPECT_FALSE(declined.empty());
  EXPECT_EQ(listed, declined);
}

}  // namespace
}  // namespace kavrin
