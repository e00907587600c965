/*
 * Checks function discovery on small x86 programs assembled byte by byte. A test fills a Synth
 * with code, data words and imports, turns it into a parsed image and runs discover_functions on
 * it; functions_of and blocks_of then flatten the result for comparison with literal lists. Most
 * addresses are offsets from T, the default entry, and a case often differs from its neighbour in
 * one byte or in alignment, so that a single rule decides the outcome. The seed helpers are also
 * called directly on their edge cases.
 */
#include "recomp/cfg.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/recomp/cfg_test_support.h"

namespace kavrin {
namespace {

using namespace kavrin::test;
using Fns = std::vector<std::pair<uint32_t, SeedKind>>;
using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;
// T is where the code starts and where the entry point is unless a case changes it; D is where the
// data words start.
constexpr uint32_t T = kTextVa;
constexpr uint32_t D = kRdataVa;

// The setup edits a fresh Synth, and the expected functions are listed by ascending address with
// the kind of the seed that found them.
struct RuleCase {
  const char* rule;
  std::function<void(Synth&)> setup;
  Fns functions;
};

TEST(Discovery, EachSeedRuleOnHandAssembledCode) {
  using S = SeedKind;
  const std::vector<RuleCase> cases = {
      {"entry point", [](Synth& s) { s.put(Asm(T).ret()); }, {{T, S::EntryPoint}}},
      {"entry outside executable data is never queued",
       [](Synth& s) {
         // C3 is RET, so these bytes would decode well; the entry is refused only because .rdata
         // is not executable.
         s.data_u32(D, 0xC3C3C3C3);
         s.entry = D;
       },
       {}},
      {"entry whose bytes are invalid leaves no function",
       [](Synth& s) { s.put(Asm(T).b({0xFF, 0xFF})); }, {}},
      {"TLS callback",
       [](Synth& s) {
         s.put(Asm(T).ret());
         s.put(Asm(T + 0x20).ret());
         s.tls = {T + 0x20};
       },
       {{T, S::EntryPoint}, {T + 0x20, S::TlsCallback}}},
      {"export",
       [](Synth& s) {
         s.put(Asm(T).ret());
         s.put(Asm(T + 0x40).ret());
         s.exported = {T + 0x40};
       },
       {{T, S::EntryPoint}, {T + 0x40, S::Export}}},
      {"direct call",
       [](Synth& s) {
         s.put(Asm(T).call(T + 0x20).ret());
         s.put(Asm(T + 0x20).ret());
       },
       {{T, S::EntryPoint}, {T + 0x20, S::DirectCall}}},
      {"a call outside executable data queues nothing and the block goes on",
       [](Synth& s) {
         // The word gives .rdata some content, without which the builder leaves that section out
         // and D would not be mapped.
         s.data_u32(D, 0);
         s.put(Asm(T).call(D).call(T + 0x20).ret());
         s.put(Asm(T + 0x20).ret());
       },
       {{T, S::EntryPoint}, {T + 0x20, S::DirectCall}}},
      {"jmp to a prologue after a ret is a tail call",
       [](Synth& s) {
         // The target is both just behind a RET and a frame prologue (push ebp; mov ebp, esp). The
         // next case keeps the RET but puts INC EAX at the target, and the jump then stays inside
         // the function.
         s.put(Asm(T).jmp(T + 0x21));
         s.put(Asm(T + 0x20).ret().b({0x55, 0x8B, 0xEC, 0x5D}).ret());
       },
       {{T, S::EntryPoint}, {T + 0x21, S::TailCall}}},
      {"jmp to code without a prologue stays in the function",
       [](Synth& s) {
         s.put(Asm(T).jmp(T + 0x21));
         s.put(Asm(T + 0x20).ret().b({0x40}).ret());
       },
       {{T, S::EntryPoint}}},
      {"jump thunk reached from a data pointer, and its target",
       [](Synth& s) {
         s.put(Asm(T).ret());
         s.put(Asm(T + 0x40).jmp(T + 0x80));
         s.put(Asm(T + 0x80).b({0x55, 0x8B, 0xEC, 0x5D}).ret());
         // The word seeds the thunk, and exploring the thunk then finds T+0x80 as its tail call,
         // so one pointer yields two functions.
         s.data_u32(D, T + 0x40);
       },
       {{T, S::EntryPoint}, {T + 0x40, S::DataPointer}, {T + 0x80, S::TailCall}}},
      {"second stub of a run of jump thunks",
       [](Synth& s) {
         s.put(Asm(T).ret());
         // Each stub is five bytes, so the second starts at T+0x45. Nothing refers to the first,
         // so its target T+0x90 is found by the prologue scan and not as a tail call.
         s.put(Asm(T + 0x40).jmp(T + 0x90).jmp(T + 0x80));
         s.put(Asm(T + 0x80).b({0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D}).ret());
         s.put(Asm(T + 0x90).b({0x83, 0xEC, 0x08, 0x83, 0xC4, 0x08}).ret());
         s.data_u32(D, T + 0x45);  // after the first stub's rel32, no function end before it
       },
       {{T, S::EntryPoint}, {T + 0x45, S::DataPointer}, {T + 0x80, S::TailCall}, {T + 0x90, S::PrologueScan}}},
      {"data pointer to 16-byte aligned decodable code",
       [](Synth& s) {
         s.put(Asm(T).ret());
         // MOV EAX, EAX fills T+0x5E and T+0x5F, so there is no function end before T+0x60 and no
         // prologue at it. The alignment and the clean decode of 40 40 C3 are enough.
         s.put(Asm(T + 0x5E).b({0x8B, 0xC0, 0x40, 0x40}).ret());
         s.data_u32(D, T + 0x60);
       },
       {{T, S::EntryPoint}, {T + 0x60, S::DataPointer}}},
      {"unaligned data pointer with neither prologue nor function end",
       [](Synth& s) {
         s.put(Asm(T).ret());
         // The same instructions two bytes further on: T+0x62 still decodes cleanly, but without
         // the alignment nothing speaks for it.
         s.put(Asm(T + 0x60).b({0x8B, 0xC0, 0x40, 0x40}).ret());
         s.data_u32(D, T + 0x62);
       },
       {{T, S::EntryPoint}}},
      {"unaligned data pointer to a prologue",
       [](Synth& s) {
         s.put(Asm(T).ret());
         // T+0x72 is as unaligned as the address refused above; the frame prologue found there
         // makes the difference.
         s.put(Asm(T + 0x70).b({0x8B, 0xC0, 0x55, 0x8B, 0xEC, 0x5D}).ret());
         s.data_u32(D, T + 0x72);
       },
       {{T, S::EntryPoint}, {T + 0x72, S::DataPointer}}},
      {"a data word equal to an address inside another function's instruction is no seed",
       [](Synth& s) {
         // movl $0xC3909090, 8(%esp) spans T+0x0C..T+0x14; the word points at its immediate.
         s.put(Asm(T).b({0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90})
                   .b({0xC7, 0x44, 0x24, 0x08}).u32(0xC3909090).ret());
         // T+0x10 is aligned and its bytes 90 90 90 C3 decode as three NOPs and a RET, so it would
         // pass as a pointer target. It is refused because the entry function already covers those
         // bytes.
         s.data_u32(D, T + 0x10);
       },
       {{T, S::EntryPoint}}},
      {"a pointer in a discardable section (debug data) is no seed",
       [](Synth& s) {
         s.put(Asm(T).ret());
         s.put(Asm(T + 0x5E).b({0x8B, 0xC0, 0x40, 0x40}).ret());
         // 0x02000000 is the PE flag for a discardable section. The code is the same as in the
         // accepted aligned case, so only this flag keeps the pointer from seeding.
         PeBuilder::Section debug{".debug", kRdataVa - kBase + 0x1000, {}, kRData | 0x02000000};
         // The address is written little-endian with a zero top byte, which holds only while T +
         // 0x60 is below 0x01000000.
         debug.put(debug.rva, {uint8_t(T + 0x60), uint8_t((T + 0x60) >> 8), uint8_t((T + 0x60) >> 16), 0});
         s.extra_sections.push_back(debug);
       },
       {{T, S::EntryPoint}}},
      {"data pointer into a data section is no seed",
       [](Synth& s) {
         s.put(Asm(T).ret());
         s.data_u32(D, D + 8);
         // In memory this is 90 90 90 C3, which would decode cleanly; the target's section is what
         // rules it out.
         s.data_u32(D + 8, 0xC3909090);
       },
       {{T, S::EntryPoint}}},
      {"push imm32 of a function address",
       [](Synth& s) {
         // 68 is PUSH imm32. T+0x51 is unaligned, follows an INC EAX and has no prologue, so a
         // data word would not seed it; an immediate in explored code needs less evidence, though
         // the seed gets the same kind.
         s.put(Asm(T).b({0x68}).u32(T + 0x51).ret());
         s.put(Asm(T + 0x50).b({0x40, 0x40, 0x40}).ret());
       },
       {{T, S::EntryPoint}, {T + 0x51, S::DataPointer}}},
      {"mov r/m32, imm32 of a function address",
       [](Synth& s) {
         s.put(Asm(T).b({0xC7, 0x04, 0x24}).u32(T + 0x51).ret());
         s.put(Asm(T + 0x50).b({0x40, 0x40, 0x40}).ret());
       },
       {{T, S::EntryPoint}, {T + 0x51, S::DataPointer}}},
      {"an immediate pointing at INT3 never seeds",
       [](Synth& s) { s.put(Asm(T).b({0x68}).u32(T + 0x90).ret()); },
       {{T, S::EntryPoint}}},
      {"prologue scan: frame prologue after a ret",
       [](Synth& s) { s.put(Asm(T).ret().b({0x55, 0x8B, 0xEC, 0x5D}).ret()); },
       {{T, S::EntryPoint}, {T + 1, S::PrologueScan}}},
      {"prologue scan: other frame encoding on a 16-byte boundary",
       [](Synth& s) {
         // 55 89 E5 is the other encoding of push ebp; mov ebp, esp. The INC EAX at T+0x2F is no
         // function end, so the prologue at T+0x30 counts only for its 16-byte boundary.
         s.put(Asm(T).ret());
         s.put(Asm(T + 0x2F).b({0x40, 0x55, 0x89, 0xE5, 0x5D}).ret());
       },
       {{T, S::EntryPoint}, {T + 0x30, S::PrologueScan}}},
      {"prologue scan: mov edi, edi frame after INT3",
       [](Synth& s) {
         // T+0x33 is not aligned, so the INT3 before it is what qualifies the prologue. A RET in
         // front would serve a frame prologue too, but not a bare sub esp, as the case below
         // shows.
         s.put(Asm(T).ret());
         s.put(Asm(T + 0x33).b({0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D}).ret());
       },
       {{T, S::EntryPoint}, {T + 0x33, S::PrologueScan}}},
      {"prologue scan: stack prologue after a ret does not qualify",
       [](Synth& s) { s.put(Asm(T).ret().b({0x83, 0xEC, 0x08, 0x83, 0xC4, 0x08}).ret()); },
       {{T, S::EntryPoint}}},
      {"prologue scan: stack prologue after a NOP",
       [](Synth& s) { s.put(Asm(T).ret().b({0x90, 0x81, 0xEC, 0, 1, 0, 0, 0x81, 0xC4, 0, 1, 0, 0}).ret()); },
       {{T, S::EntryPoint}, {T + 2, S::PrologueScan}}},
      {"prologue scan: a prologue inside explored code is covered",
       [](Synth& s) { s.put(Asm(T).b({0xB8, 0xC3, 0x55, 0x8B, 0xEC}).ret()); },
       {{T, S::EntryPoint}}},
      {"prologue scan: an undecodable candidate is rejected",
       [](Synth& s) { s.put(Asm(T).ret().b({0x90, 0x83, 0xEC, 0x08, 0xFF, 0xFF})); },
       {{T, S::EntryPoint}}},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.rule);
    // Each case starts from a new Synth, so no code or data carries over from the one before.
    Synth s;
    c.setup(s);
    const CfgResult r = discover_functions(s.image());
    EXPECT_EQ(functions_of(r), c.functions);
  }
}

TEST(Discovery, BlocksFollowTheFlowRules) {
  struct Case {
    const char* rule;
    std::vector<uint8_t> code;  // at the entry
    // Pairs of start and end, the end being the first address after the block. An INT3 or RET that
    // ends a block lies inside it; an invalid instruction does not.
    Blocks blocks;
  };
  // In the overlap case the branch at T+4 ends at T+6, and its offset FB (-5) leads to T+1. The
  // block from T is not split there: a second one runs from T+1 to the same end, and the
  // fall-through starts at T+6.
  const std::vector<Case> cases = {
      {"HLT does not end a block", {0xF4, 0x40, 0xC3}, {{T, T + 3}}},
      {"INT3 ends a block", {0x40, 0xCC, 0x40, 0xC3}, {{T, T + 2}}},
      {"INT 3 written CD 03 ends a block", {0xCD, 0x03, 0x40, 0xC3}, {{T, T + 2}}},
      {"UD2 ends a block", {0x0F, 0x0B, 0x40, 0xC3}, {{T, T + 2}}},
      {"RET imm16 ends a block", {0xC2, 0x04, 0x00, 0x40}, {{T, T + 3}}},
      {"an invalid instruction ends the block before it", {0x40, 0x40, 0xFF, 0xFF}, {{T, T + 2}}},
      {"a conditional branch into a decoded block makes an overlapping block",
       {0x40, 0x40, 0x85, 0xC0, 0x75, 0xFB, 0xC3},  // jnz T+1
       {{T, T + 6}, {T + 1, T + 6}, {T + 6, T + 7}}},
      {"jmp to the entry is a loop, not a tail call",
       {0x55, 0x8B, 0xEC, 0xEB, 0xFB},  // jmp T
       {{T, T + 5}}},
      {"JECXZ and LOOP branch both ways",
       {0xE3, 0x02, 0xE2, 0xFC, 0xC3},  // jecxz T+4; loop T
       {{T, T + 2}, {T + 2, T + 4}, {T + 4, T + 5}}},
      {"an indirect call continues the block", {0xFF, 0xD0, 0xC3}, {{T, T + 3}}},
      {"an indirect jump through a register ends the block", {0xFF, 0xE0, 0xC3}, {{T, T + 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Synth s;
    s.put(T, c.code);
    const CfgResult r = discover_functions(s.image());
    EXPECT_EQ(blocks_of(r, T), c.blocks);
  }
}

TEST(Discovery, JumpToAQueuedSeedIsATailCallNotABlock) {
  Synth s;
  // call f; jmp f -- f was queued by the call and is not a block of the entry function.
  s.put(Asm(T).call(T + 0x40).jmp(T + 0x40));
  // There is no prologue here, so the jump alone would have made this a block of the entry
  // function. The call queued it first, and the kind stays DirectCall.
  s.put(Asm(T + 0x40).b({0x40}).ret());
  const CfgResult r = discover_functions(s.image());
  EXPECT_EQ(functions_of(r), (Fns{{T, SeedKind::EntryPoint}, {T + 0x40, SeedKind::DirectCall}}));
  // The call and the jump take five bytes each, so the entry function ends at T + 10.
  EXPECT_EQ(blocks_of(r, T), (Blocks{{T, T + 10}}));
}

TEST(Discovery, ImportSlotsNeedNothing) {
  Synth s;
  s.imports.push_back({"KERNEL32.dll", {PeBuilder::Thunk::named("ExitProcess"), PeBuilder::Thunk::named("Sleep")}});
  // The code needs the slot addresses as operands, so the layout is computed once the imports are
  // set and before any code is assembled.
  const PeBuilder::Layout layout = s.builder().layout();
  const uint32_t exit_slot = layout.iat_vas[0][0];
  const uint32_t sleep_slot = layout.iat_vas[0][1];
  // call [Sleep]; jmp [ExitProcess]
  s.put(Asm(T).b({0xFF, 0x15}).u32(sleep_slot).b({0xFF, 0x25}).u32(exit_slot));
  const CfgResult r = discover_functions(s.image());
  // Both instructions are six bytes long. The call through the slot continues the block, and the
  // jump through the other slot ends it without being taken for a jump table.
  EXPECT_EQ(blocks_of(r, T), (Blocks{{T, T + 12}}));
  EXPECT_TRUE(r.jump_tables.empty());
}

// What follows a call that never returns is padding or the next function, not more of this one.
TEST(Discovery, ACallThatNeverReturnsEndsTheBlock) {
  Synth s;
  s.imports.push_back({"msvcrt.dll", {PeBuilder::Thunk::named("exit"), PeBuilder::Thunk::named("rand"),
                                      PeBuilder::Thunk::named("longjmp")}});
  s.imports.push_back({"KERNEL32.dll", {PeBuilder::Thunk::named("ExitProcess"), PeBuilder::Thunk::ordinal(5)}});
  const PeBuilder::Layout layout = s.builder().layout();
  const uint32_t exit_slot = layout.iat_vas[0][0], rand_slot = layout.iat_vas[0][1];
  const uint32_t longjmp_slot = layout.iat_vas[0][2], process_slot = layout.iat_vas[1][0];
  const uint32_t ordinal_slot = layout.iat_vas[1][1];
  // The stubs sit well beyond the entry code, so the calls placed at T below do not overwrite
  // them.
  constexpr uint32_t kExitStub = T + 0x200, kRandStub = T + 0x210, kJumpToExitStub = T + 0x220;
  s.put(Asm(kExitStub).b({0xFF, 0x25}).u32(exit_slot));
  s.put(Asm(kRandStub).b({0xFF, 0x25}).u32(rand_slot));
  // A jump to a jump: finding out that exit is behind it takes more than one step.
  s.put(Asm(kJumpToExitStub).jmp(kExitStub));
  struct Case {
    const char* rule;
    Asm call;  // at T, followed by INC EAX; RET
    bool ends;
  };
  const Case cases[] = {
      {"call [exit]", Asm(T).b({0xFF, 0x15}).u32(exit_slot), true},
      {"call [ExitProcess]", Asm(T).b({0xFF, 0x15}).u32(process_slot), true},
      {"call [longjmp]", Asm(T).b({0xFF, 0x15}).u32(longjmp_slot), true},
      {"call [rand] returns", Asm(T).b({0xFF, 0x15}).u32(rand_slot), false},
      {"an import by ordinal is not known not to return", Asm(T).b({0xFF, 0x15}).u32(ordinal_slot), false},
      {"call to the stub jmp [exit]", Asm(T).call(kExitStub), true},
      {"call to a jmp in front of that stub", Asm(T).call(kJumpToExitStub), true},
      {"call to the stub jmp [rand] returns", Asm(T).call(kRandStub), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Works on a copy, so the stubs and imports are shared but one case's call does not stay in
    // the image of the next.
    Synth with = s;
    with.put(Asm(c.call).b({0x40}).ret());
    // The address right after the call, where the block ends if the call does not return.
    // Otherwise INC EAX and RET add two bytes: call [exit] ends at T+6, call [rand] at T+8.
    const uint32_t after = c.call.here();
    const CfgResult r = discover_functions(with.image());
    EXPECT_EQ(blocks_of(r, T), (Blocks{{T, c.ends ? after : after + 2}}));
  }
}

// The case labels of a switch look like code addresses (16-byte aligned, or after a JMP); the
// table's words do not seed functions, and the labels stay blocks of the switch.
TEST(Discovery, JumpTableWordsAreNoDataPointers) {
  Synth s;
  // entry: cmp eax, 2; ja out; jmp [D + eax*4]; out: ret
  s.put(Asm(T).b({0x83, 0xF8, 0x02}).jcc(kJa, T + 0x10).b({0xFF, 0x24, 0x85}).u32(D));
  s.put(Asm(T + 0x10).ret());
  // XOR takes two bytes and the jump five, which puts the next label at T+0x27, directly behind a
  // JMP.
  s.put(Asm(T + 0x20).b({0x31, 0xC0}).jmp(T + 0x10));  // case 0, aligned
  s.put(Asm(T + 0x27).b({0x40, 0x40}).jmp(T + 0x10));  // case 1, after a JMP
  s.put(Asm(T + 0x30).b({0x48, 0x48}).jmp(T + 0x10));  // case 2, aligned
  // CMP and JA let the indexes 0 to 2 through, so the table has exactly these three words.
  s.data_u32(D, T + 0x20).data_u32(D + 4, T + 0x27).data_u32(D + 8, T + 0x30);
  // The last label is also in a list of function pointers elsewhere: that word still seeds it.
  s.data_u32(D + 0x20, T + 0x30);
  const CfgResult r = discover_functions(s.image());
  EXPECT_EQ(functions_of(r), (Fns{{T, SeedKind::EntryPoint}, {T + 0x30, SeedKind::DataPointer}}));
  ASSERT_EQ(r.jump_tables.size(), 1u);
  for (uint32_t label : {T + 0x20, T + 0x27, T + 0x30}) {
    EXPECT_TRUE(r.functions.at(T).blocks.contains(label)) << std::hex << label;
  }
}

// A straight run past the 4096-instruction cap: the block stops at the cap and the rest of the
// run becomes a block of the same function.
TEST(Discovery, BlockCutAtTheInstructionCapContinuesInANewBlock) {
  Synth s;
  // A NOP is one byte long, so instruction counts and byte offsets agree. The cap falls at T+4096,
  // and the remaining 904 NOPs and the RET end at T+5001.
  s.text.assign(5000, 0x90);
  s.text.push_back(0xC3);
  const CfgResult r = discover_functions(s.image());
  EXPECT_EQ(functions_of(r), (Fns{{T, SeedKind::EntryPoint}}));
  EXPECT_EQ(blocks_of(r, T), (Blocks{{T, T + 4096}, {T + 4096, T + 5001}}));
  // The two blocks meet without overlapping, so the covered bytes add up to the whole run.
  EXPECT_EQ(r.covered_bytes, 5001u);
}

TEST(Discovery, CodeRunningOffItsSectionContinuesInTheNextOne) {
  Synth s;
  // The raw data is padded to 0x200 bytes. The zeros decode as two-byte ADD instructions, so the
  // block runs on through them to T + 0x200.
  s.text.assign(0x100, 0x40);  // inc eax, then the zero padding of the raw data
  PeBuilder::Section next;
  next.name = ".text2";
  next.rva = kTextVa - kBase + 0x1000;
  next.data = {0x40, 0xC3};
  next.characteristics = kText;
  s.extra_sections.push_back(next);
  s.text_virtual_size = 0x1000;  // virtually contiguous with .text2, raw data only 0x100
  const CfgResult r = discover_functions(s.image());
  // The virtual part past the raw bytes is not executable data: the block stops at the raw end.
  EXPECT_EQ(blocks_of(r, T), (Blocks{{T, T + 0x200}}));

  // 0xF00 bytes are padded to 0x1000. That is 3840 INC EAX and 128 ADD instructions, 3968 in all,
  // which stays below the cap, so the section boundary is what ends the first block.
  s.text.assign(0xF00, 0x40);  // now the raw data (with its padding) reaches the next section
  const CfgResult joined = discover_functions(s.image());
  EXPECT_EQ(blocks_of(joined, T), (Blocks{{T, T + 0x1000}, {T + 0x1000, T + 0x1002}}));
}

TEST(Discovery, CoverageAndCodeBytes) {
  Synth s;
  s.put(Asm(T).b({0x40, 0x40}).ret());
  // INT3 filler counts as code bytes but not as covered ones, which is why the two totals below
  // differ.
  s.text.resize(0x10, 0xCC);
  const CfgResult r = discover_functions(s.image());
  EXPECT_EQ(r.code_bytes, 0x10u);
  EXPECT_EQ(r.covered_bytes, 3u);

  // Raw bytes beyond virtual_size are neither explored nor counted.
  Synth cut;
  cut.text.assign(0x20, 0x40);
  // The raw data holds 0x20 valid instructions, but only the first eight are inside the virtual
  // size.
  cut.text_virtual_size = 0x8;
  const CfgResult c = discover_functions(cut.image());
  EXPECT_EQ(c.code_bytes, 8u);
  EXPECT_EQ(blocks_of(c, T), (Blocks{{T, T + 8}}));

  // No executable section at all.
  PeBuilder b;
  // The entry points at a RET in a section that is not executable, so nothing is queued.
  b.sections.push_back({".data", 0x1000, {0xC3, 0, 0, 0}, kData, {}, {}, {}});
  b.entry_rva = 0x1000;
  const CfgResult none = discover_functions(parse_or_fail(b.build()));
  EXPECT_TRUE(none.functions.empty());
  EXPECT_EQ(none.code_bytes, 0u);
  EXPECT_EQ(none.covered_bytes, 0u);
}

// DLL names are compared with their case, so "user32.dll" has its own group, while the two
// "USER32.dll" descriptors are merged. Imports by ordinal read "#5", and a repeated one is kept.
TEST(Discovery, ImportsGroupedByDllInImportOrder) {
  Synth s;
  s.put(Asm(T).ret());
  s.imports.push_back({"USER32.dll", {PeBuilder::Thunk::ordinal(5), PeBuilder::Thunk::named("MessageBoxA")}});
  s.imports.push_back({"user32.dll", {PeBuilder::Thunk::named("GetDC")}});
  s.imports.push_back({"USER32.dll", {PeBuilder::Thunk::ordinal(5)}});
  const CfgResult r = discover_functions(s.image());
  const std::map<std::string, std::vector<std::string>> expected = {
      {"USER32.dll", {"#5", "MessageBoxA", "#5"}},
      {"user32.dll", {"GetDC"}},
  };
  EXPECT_EQ(r.imports, expected);
}

TEST(Discovery, HelpersOnTheirEdges) {
  Synth s;
  s.put(Asm(T).ret().b({0x55, 0x8B, 0xEC}));                    // T+1: after RET
  s.put(Asm(T + 0x10).b({0xC2, 0x08, 0x00, 0x40}));             // T+0x13: after RET 8
  // RET 6 does not count as a function end although RET 8 does; its operand is not a multiple of
  // four.
  s.put(Asm(T + 0x20).b({0xC2, 0x06, 0x00, 0x40}));             // T+0x23: after RET 6
  s.put(Asm(T + 0x30).jmp(T).b({0x40}));                        // T+0x35: after JMP rel32
  s.put(Asm(T + 0x40).b({0xFF, 0x25}).u32(0x500000).b({0x40}));  // T+0x46: after JMP [abs32]
  s.put(Asm(T + 0x50).b({0x8B, 0xC0, 0x40}));                   // T+0x52: after mov eax, eax
  s.put(Asm(T + 0x60).b({0x00, 0x00, 0xC3}));
  s.put(Asm(T + 0x70).b({0xEB, 0x8E, 0x53}));                   // T+0x72: after JMP rel8
  const PeImage image = s.image();
  // T is the first byte of the section: with no code before it, it still counts as following a
  // function end.
  EXPECT_TRUE(follows_function_end(image, T));
  EXPECT_TRUE(follows_function_end(image, T + 1));
  EXPECT_TRUE(follows_function_end(image, T + 0x13));
  EXPECT_FALSE(follows_function_end(image, T + 0x23));
  EXPECT_TRUE(follows_function_end(image, T + 0x35));
  EXPECT_TRUE(follows_function_end(image, T + 0x46));
  EXPECT_FALSE(follows_function_end(image, T + 0x52));
  EXPECT_TRUE(follows_function_end(image, T + 0x72));
  EXPECT_FALSE(follows_function_end(image, kRdataVa));

  EXPECT_TRUE(looks_like_prologue(image, T + 1));
  // One byte into the prologue, MOV EBP, ESP without the PUSH is not enough.
  EXPECT_FALSE(looks_like_prologue(image, T + 2));

  // 00 00 is a valid ADD and a RET follows, yet zero bytes at the start are refused.
  const uint8_t zeros[] = {0x00, 0x00, 0xC3};
  EXPECT_FALSE(decodes_cleanly(zeros, T));
  // A RET ends the check with success, so the invalid bytes behind it do not matter.
  const uint8_t ret_first[] = {0xC3, 0xFF, 0xFF};
  EXPECT_TRUE(decodes_cleanly(ret_first, T));
  // Three good instructions are enough without a RET. The two below run out of bytes first and
  // fail.
  const uint8_t three[] = {0x40, 0x40, 0x40};
  EXPECT_TRUE(decodes_cleanly(three, T));
  const uint8_t two[] = {0x40, 0x40};
  EXPECT_FALSE(decodes_cleanly(two, T));
  const uint8_t bad[] = {0x40, 0xFF, 0xFF, 0x40};
  EXPECT_FALSE(decodes_cleanly(bad, T));

  SeedQueue queue;
  VaSet seen;
  EXPECT_FALSE(push_seed(image, kRdataVa, SeedKind::DataPointer, seen, queue));
  // A refused address is not marked as seen.
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(push_seed(image, T, SeedKind::EntryPoint, seen, queue));
  // The address is already in the seen set, so the second kind is dropped and the queue keeps one
  // entry.
  EXPECT_FALSE(push_seed(image, T, SeedKind::DirectCall, seen, queue));
  EXPECT_EQ(queue.size(), 1u);
}

TEST(Discovery, TwoRunsGiveIdenticalResults) {
  Synth s;
  // Puts a direct call, a pushed code address, a jump, a switch and a prologue after a RET into
  // one image, so that several ways of finding code meet in a single run.
  s.put(Asm(T).call(T + 0x40).b({0x68}).u32(T + 0x81).jmp(T + 0x60));
  s.put(Asm(T + 0x40).b({0x83, 0xF8, 0x02}).jcc(kJa, T + 0x50).b({0xFF, 0x24, 0x85}).u32(D).ret());
  s.put(Asm(T + 0x50).ret());
  s.put(Asm(T + 0x60).ret().b({0x55, 0x8B, 0xEC}).ret());
  s.put(Asm(T + 0x80).b({0x40, 0x40, 0x40}).ret());
  s.data_u32(D, T + 0x50).data_u32(D + 4, T + 0x51).data_u32(D + 8, T + 0x60);
  const PeImage image = s.image();
  const std::string first = dump(discover_functions(image));
  EXPECT_EQ(first, dump(discover_functions(image)));
  // Makes sure the dump really has a jump table in it; without one, equal dumps would say nothing
  // about the order of table results.
  EXPECT_NE(first.find("table jump"), std::string::npos);
}

}  // namespace
}  // namespace kavrin
