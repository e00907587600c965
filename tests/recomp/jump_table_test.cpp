/*
 * Checks how indirect jumps through address tables are recognised, how many entries are read and
 * which blocks follow. Raw x86 bytes go down two paths. The first test decodes them into an
 * InstructionWindow and asks find_table_bound directly; the others lay code at T and a table at D
 * in a Synth image, run discover_functions and inspect the jump tables and blocks it reports.
 * switch_exe builds a complete switch that several tests alter before they call image(). Expected
 * addresses are sums of instruction lengths, so changing a byte sequence moves them.
 */
#include <gtest/gtest.h>

#include "recomp/cfg.h"
#include "tests/recomp/cfg_test_support.h"

namespace kavrin {
namespace {

using namespace kavrin::test;
constexpr uint32_t T = kTextVa;
constexpr uint32_t D = kRdataVa;

// SIB byte 0x85 means scale 4, index 0 and, with mod 00, no base but a 32-bit displacement. The
// index number goes into bits 3 to 5: EAX (0) leaves 0x85, ECX (1) gives 0x8D. Number 4 in that
// field means "no index", so ESP cannot be used.
std::vector<uint8_t> table_jump(Reg index) {
  // jmp [D + index*4]
  const uint8_t sib = static_cast<uint8_t>(0x85 | (reg_number(index) << 3));
  return {0xFF, 0x24, sib, uint8_t(D), uint8_t(D >> 8), uint8_t(D >> 16), uint8_t(D >> 24)};
}

// Takes one instruction per inner vector and places them back to back from T. The address advances
// by the decoded length, not by the vector's size, so a vector holding two instructions would lose
// the second.
InstructionWindow window_of(const std::vector<std::vector<uint8_t>>& code) {
  InstructionWindow w;
  uint32_t va = T;
  for (const auto& bytes : code) {
    const Instruction in = decode_one(bytes.data(), bytes.size(), va);
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
    // returning a window cannot do.
    EXPECT_TRUE(in.valid);
    w.push(in);
    va += in.length;
  }
  return w;
}

TEST(JumpTable, BoundFromTheCompareBeforeTheJump) {
  // ja and jg branch away only above the limit, so the limit itself is a valid index and the count
  // is limit + 1; jae and jge give the limit. With cmp eax, 5 that is 6 or 5. The distance 0x10
  // has no effect here, because window_of decodes in sequence and follows no branch.
  const std::vector<uint8_t> ja = {0x77, 0x10}, jae = {0x73, 0x10}, jg = {0x7F, 0x10}, jge = {0x7D, 0x10};
  const std::vector<uint8_t> nop = {0x90};
  const std::vector<uint8_t> jmp_eax = table_jump(Reg::EAX);
  // A compare of a byte in memory bounds EAX if that same byte is then loaded: 7 against [ebx+15]
  // gives 8, against [ebx+14] it gives 256. An inc ebx (0x43) in between also gives 256, since
  // [ebx+15] then names another byte.
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> code;
    uint32_t count;
  };
  // The count is clamped to 1024, and 256 is the fallback when no compare applies. The immediate
  // is taken at the compare's width: all ones gives 255 + 1 for AL, 65535 + 1 for AX and 2^32 for
  // EAX, which would wrap to 0 in 32 bits. A compare of memory is passed over, so an earlier cmp
  // eax, 7 still gives 8, while a compare of EAX with a register ends the search.
  const std::vector<Case> cases = {
      {"cmp eax, 5 (imm8 sign-extended) / ja", {{0x83, 0xF8, 0x05}, ja, jmp_eax}, 6},
      {"cmp eax, 5 / jae", {{0x83, 0xF8, 0x05}, jae, jmp_eax}, 5},
      {"cmp eax, 5 / jae / ja: both marks", {{0x83, 0xF8, 0x05}, jae, ja, jmp_eax}, 6},
      {"cmp eax, 5 / jg", {{0x83, 0xF8, 0x05}, jg, jmp_eax}, 6},
      {"cmp eax, 5 / jge", {{0x83, 0xF8, 0x05}, jge, jmp_eax}, 5},
      {"cmp eax, imm32", {{0x3D, 0x10, 0x00, 0x00, 0x00}, ja, jmp_eax}, 17},
      {"cmp al, 5 / ja / movzx eax, al: shared register", {{0x3C, 0x05}, ja, {0x0F, 0xB6, 0xC0}, jmp_eax}, 6},
      {"cmp ah, imm8 shares EAX", {{0x80, 0xFC, 0x03}, ja, jmp_eax}, 4},
      {"cmp al, 0xFF is an unsigned byte", {{0x3C, 0xFF}, ja, jmp_eax}, 256},
      {"cmp ax, imm16", {{0x66, 0x3D, 0x20, 0x00}, ja, jmp_eax}, 33},
      {"cmp ax, 5 (imm8 sign-extended to 16)", {{0x66, 0x83, 0xF8, 0x05}, jae, jmp_eax}, 5},
      {"cmp ax, -1 gives 65535 + 1, capped", {{0x66, 0x83, 0xF8, 0xFF}, ja, jmp_eax}, 1024},
      {"cmp eax, -1 gives 2^32, capped", {{0x83, 0xF8, 0xFF}, ja, jmp_eax}, 1024},
      {"cmp eax, 2000 is capped at 1024", {{0x3D, 0xD0, 0x07, 0x00, 0x00}, ja, jmp_eax}, 1024},
      {"cmp eax, 1023 / ja gives exactly the cap", {{0x3D, 0xFF, 0x03, 0x00, 0x00}, ja, jmp_eax}, 1024},
      {"compare of another register is ignored", {{0x83, 0xF9, 0x05}, ja, jmp_eax}, 256},
      {"compare with a register ends the search at 256", {{0x83, 0xF8, 0x05}, {0x39, 0xD8}, ja, jmp_eax}, 256},
      {"compare of memory is ignored", {{0x83, 0xF8, 0x07}, {0x80, 0x38, 0x05}, ja, jmp_eax}, 8},
      {"no compare: 256", {nop, nop, jmp_eax}, 256},
      {"cmp byte [ebx+15], 7 / ja / movzx eax, byte [ebx+15]",
       {{0x80, 0x7B, 0x0F, 0x07}, ja, {0x0F, 0xB6, 0x43, 0x0F}, jmp_eax}, 8},
      {"compare of another byte than the index is loaded from",
       {{0x80, 0x7B, 0x0E, 0x07}, ja, {0x0F, 0xB6, 0x43, 0x0F}, jmp_eax}, 256},
      {"code between the compare and the load ends the search at 256",
       {{0x80, 0x7B, 0x0F, 0x07}, ja, {0x43}, {0x0F, 0xB6, 0x43, 0x0F}, jmp_eax}, 256},
      {"cmp eax, 0 / jae gives 0 and the walk goes on",
       {{0x83, 0xF8, 0x09}, ja, {0x83, 0xF8, 0x00}, jae, jmp_eax}, 10},
      {"a compare six instructions back is out of reach",
       {{0x83, 0xF8, 0x05}, nop, nop, nop, nop, nop, jmp_eax}, 256},
      {"a compare five instructions back is in reach", {{0x83, 0xF8, 0x05}, nop, nop, nop, nop, jmp_eax}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const InstructionWindow w = window_of(c.code);
    EXPECT_EQ(find_table_bound(w, Reg::EAX), c.count);
  }
}

// Entry: cmp eax, N / ja default / jmp [D + eax*4]; default and every case return.
Synth switch_exe(std::vector<uint8_t> compare, uint32_t entries, uint32_t code_entries) {
  Synth s;
  // The fill turns every byte not written below into INT3. 0x2000 leaves room for 1100 two-byte
  // cases, which end at 0x200 + 2200 = 0xA98.
  s.text.assign(0x2000, 0xCC);
  Asm a(T);
  // The compare goes in first because the branch after it is encoded relative to its own address.
  // A 3-byte compare and a 6-byte ja put the table jump at T + 9, which the tests check.
  a.bytes = std::move(compare);
  a.jcc(kJa, T + 0x100);
  const auto jump = table_jump(Reg::EAX);
  a.bytes.insert(a.bytes.end(), jump.begin(), jump.end());
  s.put(a);
  s.put(Asm(T + 0x100).ret());
  for (uint32_t i = 0; i < entries; ++i) {
    // A case is inc eax and ret, two bytes, so targets step by 2. Entries from code_entries on
    // hold 0, which is no code address and ends a table that no compare bounds.
    const uint32_t target = T + 0x200 + 2 * i;
    s.data_u32(D + 4 * i, i < code_entries ? target : 0);
    if (i < code_entries) s.put(Asm(target).b({0x40}).ret());
  }
  return s;
}

TEST(JumpTable, TableReadToTheBoundAndTargetsBecomeBlocks) {
  Synth s = switch_exe({0x83, 0xF8, 0x03}, 6, 6);  // cmp eax, 3: four entries of six
  const CfgResult r = discover_functions(s.image());
  ASSERT_EQ(r.jump_tables.size(), 1u);
  const JumpTable& t = r.jump_tables[0];
  EXPECT_EQ(t.jump_va, T + 9);
  EXPECT_EQ(t.table_va, D);
  EXPECT_EQ(t.targets, (std::vector<uint32_t>{T + 0x200, T + 0x202, T + 0x204, T + 0x206}));
  const auto& blocks = r.functions.at(T).blocks;
  for (uint32_t target : t.targets) EXPECT_TRUE(blocks.contains(target)) << std::hex << target;
  // The fifth entry also points to real code, so reading past the bound of four would show up as
  // this block.
  EXPECT_FALSE(blocks.contains(T + 0x208));
}

TEST(JumpTable, TableStopsAtTheFirstEntryThatIsNotCode) {
  Synth s = switch_exe({0x83, 0xF9, 0x09}, 3, 2);  // cmp ecx: no bound for EAX, 256 entries
  const CfgResult r = discover_functions(s.image());
  ASSERT_EQ(r.jump_tables.size(), 1u);
  // The third entry is 0, so the read ends after two although the fallback would allow 256.
  EXPECT_EQ(r.jump_tables[0].targets, (std::vector<uint32_t>{T + 0x200, T + 0x202}));
}

TEST(JumpTable, TableOfMoreThan1024CodeEntriesIsCut) {
  Synth s = switch_exe({0x3D, 0xD0, 0x07, 0x00, 0x00}, 1100, 1100);  // cmp eax, 2000
  const CfgResult r = discover_functions(s.image());
  ASSERT_EQ(r.jump_tables.size(), 1u);
  // The compare asks for 2001 entries and all 1100 are code, so it is the cap that ends the read,
  // at index 1023.
  EXPECT_EQ(r.jump_tables[0].targets.size(), 1024u);
  EXPECT_EQ(r.jump_tables[0].targets.back(), T + 0x200 + 2 * 1023);
}

TEST(JumpTable, DuplicateTargetsAreKept) {
  Synth s = switch_exe({0x83, 0xF8, 0x02}, 3, 3);
  // Overwrites the third entry with the first case's target. The repeat must stay in the list,
  // since a target's position is the index that selects it.
  s.data_u32(D + 8, T + 0x200);
  const CfgResult r = discover_functions(s.image());
  ASSERT_EQ(r.jump_tables.size(), 1u);
  EXPECT_EQ(r.jump_tables[0].targets, (std::vector<uint32_t>{T + 0x200, T + 0x202, T + 0x200}));
}

TEST(JumpTable, JumpsThatDoNotQualify) {
  struct Case {
    const char* what;
    std::vector<uint8_t> jump;
  };
  const uint8_t d0 = uint8_t(D), d1 = uint8_t(D >> 8), d2 = uint8_t(D >> 16), d3 = uint8_t(D >> 24);
  const std::vector<Case> cases = {
      {"scale 2", {0xFF, 0x24, 0x45, d0, d1, d2, d3}},
      {"with a base register", {0xFF, 0xA4, 0x83, d0, d1, d2, d3}},
      {"displacement 0", {0xFF, 0x24, 0x85, 0, 0, 0, 0}},
      {"16-bit operand size", {0x66, 0xFF, 0x24, 0x85, d0, d1, d2, d3}},
      {"table in a section that is neither executable nor readable", {0xFF, 0x24, 0x85, 0, 0, 0x43, 0}},
      {"table outside every section", {0xFF, 0x24, 0x85, 0, 0, 0, 0x10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Synth s;
    s.put(Asm(T).b({0x83, 0xF8, 0x01}).jcc(kJa, T + 0x100));
    // T + 9 is the first byte after the 3-byte compare and the 6-byte ja.
    s.put(T + 9, c.jump);
    s.put(Asm(T + 0x100).ret());
    s.put(Asm(T + 0x200).ret());
    // Both entries lead to real code, so the cases that use D can be rejected for the form of the
    // jump alone.
    s.data_u32(D, T + 0x200).data_u32(D + 4, T + 0x200);
    PeBuilder::Section odd;
    odd.name = ".odd";
    // With an image base of 0x400000 this section starts at 0x430000, the displacement in the
    // fifth case. Move one and the other has to follow.
    odd.rva = 0x30000;
    odd.data = std::vector<uint8_t>(16, 0);
    odd.characteristics = 0x80000000;  // writable only
    s.extra_sections.push_back(odd);
    const CfgResult r = discover_functions(s.image());
    EXPECT_TRUE(r.jump_tables.empty());
    // No direct branch leads to T + 0x200, so a block there would mean the table was followed
    // anyway.
    EXPECT_FALSE(r.functions.at(T).blocks.contains(T + 0x200));
  }
}

TEST(JumpTable, SwitchSharedByTwoFunctionsIsRecordedOnce) {
  Synth s = switch_exe({0x83, 0xF8, 0x01}, 2, 2);
  // Two exported functions that jump into the switch (not a prologue: a block of each).
  s.put(Asm(T + 0x40).b({0x40}).jmp(T));
  s.put(Asm(T + 0x60).b({0x48}).jmp(T));
  s.exported = {T + 0x40, T + 0x60};
  // With the entry on the default case's ret, T is neither entry nor export and is reached through
  // the two jumps to it.
  s.entry = T + 0x100;
  const CfgResult r = discover_functions(s.image());
  ASSERT_EQ(r.jump_tables.size(), 1u);
  EXPECT_EQ(r.jump_tables[0].jump_va, T + 9);
  for (uint32_t f : {T + 0x40, T + 0x60}) {
    SCOPED_TRACE(f);
    const auto& blocks = r.functions.at(f).blocks;
    EXPECT_TRUE(blocks.contains(T));
    EXPECT_TRUE(blocks.contains(T + 0x200));
    EXPECT_TRUE(blocks.contains(T + 0x202));
  }
}

// Unoptimised switches load the entry into the register they jump through; the bounds check may
// compare the index's stack slot.
TEST(JumpTable, EntryLoadedIntoARegister) {
  const uint8_t d0 = uint8_t(D), d1 = uint8_t(D >> 8), d2 = uint8_t(D >> 16), d3 = uint8_t(D >> 24);
  const std::vector<uint8_t> index_from_slot = {0x8B, 0x45, 0x08};                       // mov eax, [ebp+8]
  const std::vector<uint8_t> shift = {0xC1, 0xE0, 0x02};                                 // shl eax, 2
  const std::vector<uint8_t> add_table = {0x05, d0, d1, d2, d3};                         // add eax, D
  const std::vector<uint8_t> load = {0x8B, 0x00};                                        // mov eax, [eax]
  const std::vector<uint8_t> load_indexed = {0x8B, 0x04, 0x85, d0, d1, d2, d3};          // mov eax, [D + eax*4]
  const std::vector<uint8_t> jmp_eax = {0xFF, 0xE0};
  const std::vector<uint8_t> cmp_slot = {0x83, 0x7D, 0x08, 0x03}, cmp_eax = {0x83, 0xF8, 0x03};
  const std::vector<uint8_t> cmp_other_slot = {0x83, 0x7D, 0x0C, 0x03}, ja = {0x77, 0x40};
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> code;
    size_t targets;  // 0: no table
  };
  // An entry loaded straight from [D + eax*4] survives other instructions before the jump if they
  // leave EAX alone; writing AL, or mul's implicit result, rules the table out. If shl and add
  // computed the address, even an unrelated lea in between does. The short jmp of distance 0 puts
  // jmp eax in a block of its own.
  const std::vector<Case> cases = {
      {"slot compared, index computed into the address", {cmp_slot, ja, index_from_slot, shift, add_table, load, jmp_eax}, 4},
      {"register compared, entry loaded from the table", {cmp_eax, ja, load_indexed, jmp_eax}, 4},
      {"another slot compared: read to the first non-code entry", {cmp_other_slot, ja, index_from_slot, shift, add_table, load, jmp_eax}, 6},
      {"scaled by 8: no table", {cmp_slot, ja, index_from_slot, {0xC1, 0xE0, 0x03}, add_table, load, jmp_eax}, 0},
      {"jump through another register: no table", {cmp_eax, ja, load_indexed, {0xFF, 0xE1}}, 0},
      {"entry not loaded: no table", {cmp_eax, ja, {0x89, 0xC0}, jmp_eax}, 0},
      // An interpreter's dispatch: other work scheduled between the load and the jump.
      {"lea edi, [edx+0x40] and cmp ecx, 1 between load and jump",
       {cmp_eax, ja, load_indexed, {0x8D, 0x7A, 0x40}, {0x83, 0xF9, 0x01}, jmp_eax}, 4},
      {"mov eax, ecx between: no table", {cmp_eax, ja, load_indexed, {0x89, 0xC8}, jmp_eax}, 0},
      {"mov al, 1 between: no table", {cmp_eax, ja, load_indexed, {0xB0, 0x01}, jmp_eax}, 0},
      {"mul ecx (writes EAX unnamed) between: no table", {cmp_eax, ja, load_indexed, {0xF7, 0xE1}, jmp_eax}, 0},
      {"entry loaded, then a jump to a JMP EAX shared with other loads",
       {cmp_eax, ja, load_indexed, {0xEB, 0x00}, jmp_eax}, 4},
      {"computed address loaded, then an unrelated lea: no table",
       {cmp_slot, ja, index_from_slot, shift, add_table, load, {0x8D, 0x7A, 0x40}, jmp_eax}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Synth s;
    // The ja of 0x40 lands at T + 0x45 or T + 0x46, in the fill between the code at T and the
    // cases from T + 0x200.
    s.text.assign(0x400, 0xCC);
    Asm a(T);
    for (const auto& bytes : c.code) a.bytes.insert(a.bytes.end(), bytes.begin(), bytes.end());
    s.put(a);  // the default case is an INT3
    // Six valid entries exceed the compare's bound of 3 + 1, so a count of 4 shows that the
    // compare was used and 6 that it was not.
    for (uint32_t i = 0; i < 6; ++i) {
      s.data_u32(D + 4 * i, T + 0x200 + 2 * i);
      s.put(Asm(T + 0x200 + 2 * i).b({0x40}).ret());
    }
    const CfgResult r = discover_functions(s.image());
    if (c.targets == 0) {
      EXPECT_TRUE(r.jump_tables.empty());
      continue;
    }
    ASSERT_EQ(r.jump_tables.size(), 1u);
    // jmp eax is two bytes long and comes last in the cases that expect a table, hence the length
    // minus 2.
    EXPECT_EQ(r.jump_tables[0].jump_va, T + static_cast<uint32_t>(a.bytes.size()) - 2);
    EXPECT_EQ(r.jump_tables[0].targets.size(), c.targets);
    EXPECT_TRUE(r.functions.at(T).blocks.contains(T + 0x200));
  }
}

TEST(JumpTable, WindowSpansConditionalBranchesOnly) {
  // cmp eax, 2 / jbe next / next: jmp [table] -- the Jcc successor inherits the window, so the
  // bound (3) is found; after an unconditional jump the window starts empty (256).
  Synth s;
  s.text.assign(0x400, 0xCC);
  // Condition 6 is jbe, so here the taken branch is the in-range side, for indexes 0 to 2, and the
  // fall-through is the default.
  s.put(Asm(T).b({0x83, 0xF8, 0x02}).jcc(0x6, T + 0x20).ret());
  std::vector<uint8_t> jump = table_jump(Reg::EAX);
  s.put(T + 0x20, jump);
  // 0x77 0x00 is a ja to the next instruction, so both outcomes reach the unconditional jmp. The
  // compare is the same as above; what differs is the kind of jump that leads to the table jump.
  s.put(Asm(T + 0x40).b({0x83, 0xF8, 0x02, 0x77, 0x00}).jmp(T + 0x60));
  s.put(T + 0x60, jump);
  s.exported = {T + 0x40};
  for (uint32_t i = 0; i < 5; ++i) {
    s.data_u32(D + 4 * i, T + 0x100 + i);
    // Targets are one byte apart, in a run of nops that ends in the ret at T + 0x105.
    s.put(Asm(T + 0x100 + i).b({0x90}));
  }
  s.put(Asm(T + 0x105).ret());
  const CfgResult r = discover_functions(s.image());
  ASSERT_EQ(r.jump_tables.size(), 2u);
  EXPECT_EQ(r.jump_tables[0].targets.size(), 3u);
  EXPECT_EQ(r.jump_tables[1].targets.size(), 5u);  // read until the first non-code entry
}

}  // namespace
}  // namespace kavrin
