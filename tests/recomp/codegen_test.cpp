// The code-generator layer: self-contained blobs with their data, call relocations, refusals.
#include "recomp/codegen.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/guest_abi.h"
#include "tests/recomp/lift_harness.h"

namespace kavrin::test {
namespace {

using cg::Type;

std::unique_ptr<cg::Target> make_target(cg::Arch arch) {
  auto t = cg::Target::create(arch);
  EXPECT_TRUE(t.ok());
  return std::move(t.value());
}

TEST(Codegen, EveryTunedLlvmOptionExistsAndIsSet) {
  EXPECT_EQ(cg::missing_tuned_options(), std::vector<std::string>{});
}

// Rounding becomes a call to the C library on the x86-64 baseline; such a call has nothing to
// bind to in an image and must be refused.
TEST(Codegen, CallsToAnythingButGuestFunctionsAreRefused) {
  auto target = make_target(cg::Arch::X86_64);
  cg::CompileContext cctx;
  cg::FunctionBuilder b(*target, "f");
  auto x = b.load(Type::F64, b.param(0), cg::MemFlags::Context, ctx_offset::kX87Regs);
  b.store(b.ffloor(x), b.param(0), cg::MemFlags::Context, ctx_offset::kX87Regs);
  b.ret();
  auto r = b.compile(cctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unexpected library call to floor");
}

TEST(Codegen, GuestCallsAndTailCallsBecomeRelocations) {
  for (cg::Arch arch : {cg::Arch::X86_64, cg::Arch::AArch64}) {
    auto target = make_target(arch);
    cg::CompileContext cctx;
    cg::FunctionBuilder b(*target, "f");
    auto sig = b.import_signature({Type::Ptr});
    b.call(b.import_function(0x401000, sig, true), {b.param(0)});
    b.call(b.import_function(0x402000, sig, true), {b.param(0)}, /*tail=*/true);
    b.ret();
    ASSERT_TRUE(b.compile(cctx).ok());
    ASSERT_EQ(cctx.last.relocs.size(), 2u) << arch_name(arch);
    EXPECT_EQ(cctx.last.relocs[0].target, 0x401000u);
    EXPECT_EQ(cctx.last.relocs[1].target, 0x402000u);
    if (arch == cg::Arch::X86_64) {
      EXPECT_EQ(cctx.last.relocs[0].kind, RelocKind::X86Rel32);
      EXPECT_EQ(cctx.last.relocs[0].addend, -4);
      EXPECT_EQ(cctx.last.relocs[1].kind, RelocKind::X86Rel32);
    } else {
      // The call is a BL, the tail call a B: the opcode bits above imm26.
      const auto opcode = [&](const cg::Reloc& r) { return cctx.last.code.at(r.offset + 3) & 0xFC; };
      EXPECT_EQ(cctx.last.relocs[0].kind, RelocKind::AArch64Imm26);
      EXPECT_EQ(cctx.last.relocs[1].kind, RelocKind::AArch64Imm26);
      EXPECT_EQ(opcode(cctx.last.relocs[0]), 0x94);
      EXPECT_EQ(opcode(cctx.last.relocs[1]), 0x14);
    }
  }
}

// A register entry sits behind its context entry, which opens the code; its calls and tail
// calls to other register entries are relocations marked for the callee's register entry. With
// the registers returned as values, the tail call still ends the function (a B on AArch64).
TEST(Codegen, RegisterEntriesFollowTheirContextEntryAndAreCalledAsSuch) {
  for (cg::Arch arch : {cg::Arch::X86_64, cg::Arch::AArch64})
  for (bool returns : {false, true}) {
    SCOPED_TRACE(returns ? "returning registers" : "registers in the context");
    auto target = make_target(arch);
    cg::CompileContext cctx;
    cg::FunctionBuilder b(*target, "f", {16, 20}, returns);
    ASSERT_EQ(b.register_params(), 2u);
    ASSERT_EQ(b.returns_registers(), returns);
    auto sum = b.add(b.param(1), b.param(2));
    auto none = b.poison(Type::I32);
    // The context, the two words, the stack words (the first given) and the memory base.
    auto args = [&](cg::Value w1, cg::Value w2, cg::Value word0) {
      std::vector<cg::Value> a{b.param(0), w1, w2, word0};
      for (unsigned k = 1; k < cg::stack_words(arch); ++k) a.push_back(none);
      a.push_back(b.memory_base_param());
      return a;
    };
    auto first = b.call(b.import_register_entry(0x401000, returns), args(sum, none, b.stack_word(0)));
    if (returns) sum = b.add(sum, b.returned_register(first, 1));
    b.store(sum, b.param(0), cg::MemFlags::Context, 16);
    b.call(b.import_register_entry(0x402000, returns), args(b.param(2), sum, none), /*tail=*/true);
    b.ret();
    ASSERT_TRUE(b.compile(cctx).ok()) << arch_name(arch);
    EXPECT_GT(cctx.last.body, 0u) << arch_name(arch);
    EXPECT_LT(cctx.last.body, cctx.last.code.size()) << arch_name(arch);
    // The context entry's call to the register entry is resolved in the blob.
    ASSERT_EQ(cctx.last.relocs.size(), 2u) << arch_name(arch);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(cctx.last.relocs[i].target, i == 0 ? 0x401000u : 0x402000u);
      EXPECT_TRUE(cctx.last.relocs[i].to_body);
      EXPECT_GE(cctx.last.relocs[i].offset, cctx.last.body);
    }
  }
}

// Under regcall a callee may overwrite the registers its arguments come in, but LLVM's caller
// takes one given no value as kept across the call: such an argument goes as 0. Calls that keep
// nothing for their caller (preserve_none) leave it unset. The context entry loads the stack
// words the register entry takes from guest memory, above the guest ESP it passes, and passes
// the memory base it loaded for them last.
TEST(Codegen, RegisterEntryCallsGiveEveryKeptArgumentAValue) {
  auto target = make_target(cg::Arch::X86_64);
  for (bool returns : {false, true}) {
    SCOPED_TRACE(returns ? "regcall" : "preserve_none");
    cg::FunctionBuilder b(*target, "f", {16, 20}, returns, cg::StackWords{0b01, 1, 0});
    auto none = b.poison(Type::I32);
    b.call(b.import_register_entry(0x401000, returns), {b.param(0), none, b.param(2), none, b.memory_base_param()});
    b.ret();
    const std::string ir = b.ir_text();
    const size_t call = ir.find("@guest_00401000_r(");
    ASSERT_NE(call, std::string::npos) << ir;
    const std::string args = ir.substr(call, ir.find('\n', call) - call);
    EXPECT_EQ(args.find("poison") == std::string::npos, returns) << args;
    // The context entry: the memory base and the word 4 bytes above ESP (its argument 1), the
    // base passed last.
    const std::string entry = ir.substr(ir.find("define"), ir.find("define", ir.find("define") + 1) - ir.find("define"));
    EXPECT_NE(entry.find("%5 = load ptr, ptr %0"), std::string::npos) << entry;
    EXPECT_NE(entry.find("%6 = add i32 %4, 4\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("load i32, ptr %8, align 1"), std::string::npos) << entry;
    EXPECT_NE(entry.find("ptr %0, i32 %9, ptr %5)"), std::string::npos) << entry;
  }
}

// What a register entry states guest memory holds at its start reaches its load of that slot,
// and the statement leaves no store behind.
TEST(Codegen, MemoryStatedAtEntryIsForwardedAndNotStored) {
  auto target = make_target(cg::Arch::X86_64);
  cg::CompileContext cctx;
  cg::FunctionBuilder b(*target, "f", {16, 20}, /*returns_registers=*/false, cg::StackWords{0b01, 1, 0});
  auto base = b.load(Type::Ptr, b.param(0), cg::MemFlags::Context, 0);
  auto slot = b.ptr_add(base, b.zext(b.add(b.param(2), b.iconst(Type::I32, 4)), Type::I64));
  b.memory_holds_at_entry(b.stack_word(0), slot);
  b.store(b.load(Type::I32, slot, cg::MemFlags::Guest), b.param(0), cg::MemFlags::Context, 16);
  b.ret();
  ASSERT_TRUE(b.compile(cctx).ok());
  const std::string ir = b.ir_text();  // as optimised
  const size_t body = ir.find("@f_r(i32 %0");
  ASSERT_NE(body, std::string::npos) << ir;
  const std::string entry = ir.substr(body, ir.find("\n}", body) - body);
  EXPECT_EQ(entry.find("align 1"), std::string::npos) << entry;  // no guest access
  EXPECT_EQ(entry.find("kavrin.holds"), std::string::npos) << entry;
  EXPECT_NE(entry.find("store i32 %"), std::string::npos) << entry;
}

// A register entry keeps XMM8-15 for its caller. A call of a plain C function makes it save all
// eight on every run: a rare one goes through a small function of its own, which saves them only
// when the call is made; one in a loop stays in place. A service keeps them itself.
TEST(Codegen, OnlyFrequentCFunctionCallsCostARegisterEntryVectorSaves) {
  auto target = make_target(cg::Arch::X86_64);
  struct Case {
    const char* name;
    bool service, in_loop;
    size_t saves;
    bool routed;
  };
  for (const Case& c : {Case{"service", true, false, 0, false}, Case{"rare C call", false, false, 8, true},
                        Case{"C call in a loop", false, true, 8, false}}) {
    SCOPED_TRACE(c.name);
    cg::CompileContext cctx;
    cg::FunctionBuilder b(*target, "f", {16, 20}, /*returns_registers=*/true);
    auto sig = c.service ? b.service_signature({Type::Ptr, Type::I32}) : b.import_signature({Type::Ptr, Type::I32});
    cg::Block calls = b.create_block(0x2000), done = b.create_block(0x3000);
    b.brif(b.icmp(cg::IntCC::Eq, b.param(1), b.iconst(Type::I32, 0)), calls, done,
           c.in_loop ? cg::FunctionBuilder::Rare::Neither : cg::FunctionBuilder::Rare::Then);
    b.switch_to_block(calls);
    auto services = b.load(Type::Ptr, b.param(0), cg::MemFlags::Context, ctx_offset::kServices);
    b.call_indirect(sig, b.load(Type::Ptr, services, cg::MemFlags::Table, 8), {b.param(0), b.param(2)});
    if (c.in_loop) {
      auto more = b.load(Type::I32, b.param(0), cg::MemFlags::Context, 16);
      b.brif(b.icmp(cg::IntCC::Ne, more, b.iconst(Type::I32, 0)), calls, done);
    } else {
      b.jump(done);
    }
    b.switch_to_block(done);
    b.ret_registers({b.param(1), b.param(2)});
    ASSERT_TRUE(b.compile(cctx).ok());
    // MOVAPS or MOVUPS from XMM8-15 to memory: REX.R (0x44 or 0x4C) 0F 29 or 0F 11.
    size_t saves = 0;
    const auto& code = cctx.last.code;
    for (size_t i = 0; i + 2 < code.size(); ++i) {
      saves += (code[i] == 0x44 || code[i] == 0x4C) && code[i + 1] == 0x0F && (code[i + 2] == 0x29 || code[i + 2] == 0x11);
    }
    EXPECT_EQ(saves, c.saves);
    const std::string ir = b.ir_text();
    EXPECT_EQ(ir.find("call x86_regcallcc void @f_r.c0(") != std::string::npos, c.routed) << ir;
  }
}

TEST(Codegen, BackwardJumpsCarryACompilerBarrier) {
  auto target = make_target(cg::Arch::X86_64);
  cg::FunctionBuilder b(*target, "f");
  cg::Block first = b.create_block(0x1000), second = b.create_block(0x2000);
  b.jump(first);
  b.switch_to_block(first);
  b.jump(second);
  EXPECT_EQ(b.ir_text().find("asm sideeffect"), std::string::npos);
  b.switch_to_block(second);
  b.jump(first);
  EXPECT_NE(b.ir_text().find("asm sideeffect \"\", \"~{memory}\""), std::string::npos);
}

// With a guest base, a back edge copies the base through an opaque step that touches no memory.
TEST(Codegen, BackwardJumpsWithAGuestBaseCopyItInsteadOfClobberingMemory) {
  auto target = make_target(cg::Arch::X86_64);
  cg::FunctionBuilder b(*target, "f");
  auto base = b.declare_var(Type::Ptr);
  b.def_var(base, b.load(Type::Ptr, b.param(0), cg::MemFlags::Context, ctx_offset::kMemoryBase));
  b.set_guest_base(base);
  cg::Block loop = b.create_block(0x1000);
  b.jump(loop);
  b.switch_to_block(loop);
  b.jump(loop);
  const std::string ir = b.ir_text();
  EXPECT_EQ(ir.find("~{memory}"), std::string::npos) << ir;
  EXPECT_NE(ir.find("asm sideeffect \"\", \"=r,0\""), std::string::npos) << ir;
  EXPECT_NE(ir.find("memory(none)"), std::string::npos) << ir;
}

// A guest address of two registers and a displacement, e.g. [edi+edx*8+disp] over a host base,
// is one LEA, not a LEA and an ADD of the displacement (REX.W 81 /0 or REX.W 05).
TEST(Codegen, AnAddressOfTwoRegistersAndADisplacementIsOneLea) {
  auto target = make_target(cg::Arch::X86_64);
  cg::CompileContext cctx;
  cg::FunctionBuilder b(*target, "f");
  auto base = b.load(Type::Ptr, b.param(0), cg::MemFlags::Context, ctx_offset::kMemoryBase);
  auto row = b.load(Type::I64, b.param(0), cg::MemFlags::Context, ctx_offset::kX87Regs);
  auto col = b.load(Type::I64, b.param(0), cg::MemFlags::Context, ctx_offset::kX87Regs + 8);
  auto at = b.ptr_add(base, b.add(b.add(row, b.shl(col, b.iconst(Type::I64, 3))), b.iconst(Type::I64, 0x404000)));
  auto sum = b.fadd(b.load(Type::F64, at, cg::MemFlags::Guest, 0x70800), b.load(Type::F64, at, cg::MemFlags::Guest));
  b.store(sum, at, cg::MemFlags::Guest);
  b.store(at, b.param(0), cg::MemFlags::Context, ctx_offset::kX87Regs + 16);
  b.ret();
  ASSERT_TRUE(b.compile(cctx).ok());
  const auto& code = cctx.last.code;
  for (size_t i = 0; i + 2 < code.size(); ++i) {
    const bool rex_w = (code[i] & 0xF8) == 0x48;
    EXPECT_FALSE(rex_w && code[i + 1] == 0x81 && (code[i + 2] & 0xF8) == 0xC0) << "add r64, imm32 at " << i;
    EXPECT_FALSE(code[i] == 0x48 && code[i + 1] == 0x05) << "add rax, imm32 at " << i;
  }
}

// The compile driver drops a worker's pipeline after each large function: the pipeline built
// again must give the code of the first one, or images would depend on the schedule.
TEST(Codegen, APipelineBuiltAgainAfterARelease) {
  for (cg::Arch arch : {cg::Arch::X86_64, cg::Arch::AArch64}) {
    auto target = make_target(arch);
    auto compile = [&] {
      cg::CompileContext cctx;
      cg::FunctionBuilder b(*target, "f");
      auto ctx = b.param(0);
      auto i = b.declare_var(Type::I64);
      b.def_var(i, b.iconst(Type::I64, 0));
      cg::Block loop = b.create_block(0x1000), done = b.create_block(0x2000);
      b.jump(loop);
      b.switch_to_block(loop);
      b.store(b.iconst(Type::I8, 0), b.ptr_add(ctx, b.use_var(i)), cg::MemFlags::Context, ctx_offset::kX87Regs);
      b.def_var(i, b.add(b.use_var(i), b.iconst(Type::I64, 1)));
      b.brif(b.icmp(cg::IntCC::Ult, b.use_var(i), b.iconst(Type::I64, 64)), loop, done);
      b.switch_to_block(done);
      b.ret();
      auto r = b.compile(cctx);
      EXPECT_TRUE(r.ok()) << arch_name(arch) << ": " << (r.ok() ? "" : r.error());
      return cctx.last.code;
    };
    const std::vector<uint8_t> before = compile();
    target->release_pipeline();
    EXPECT_EQ(compile(), before) << arch_name(arch);
    EXPECT_EQ(compile(), before) << arch_name(arch);
  }
}

// A loop head lands at the loop alignment (not at the 16 bytes the baseline gives), and the
// code says so, for the writer to place it there.
TEST(Codegen, X86LoopHeadsStartAtTheLoopAlignment) {
  auto target = make_target(cg::Arch::X86_64);
  cg::CompileContext cctx;
  cg::FunctionBuilder b(*target, "f");
  auto ctx = b.param(0);
  auto i = b.declare_var(Type::I64);
  b.def_var(i, b.load(Type::I64, ctx, cg::MemFlags::Context, ctx_offset::kX87Regs));
  cg::Block loop = b.create_block(0x1000), done = b.create_block(0x2000);
  b.jump(loop);
  b.switch_to_block(loop);
  b.store(b.iconst(Type::I8, 0), b.ptr_add(ctx, b.use_var(i)), cg::MemFlags::Context, ctx_offset::kX87Regs + 8);
  b.def_var(i, b.add(b.use_var(i), b.iconst(Type::I64, 1)));
  b.brif(b.icmp(cg::IntCC::Ult, b.use_var(i), b.iconst(Type::I64, 64)), loop, done);
  b.switch_to_block(done);
  b.ret();
  ASSERT_TRUE(b.compile(cctx).ok());
  EXPECT_EQ(cctx.last.align, cg::kX86LoopAlign);
  // The back edge is the one short conditional jump backwards (Jcc rel8).
  const auto& code = cctx.last.code;
  std::vector<int64_t> heads;
  for (size_t at = 0; at + 1 < code.size(); ++at) {
    const auto disp = static_cast<int8_t>(code[at + 1]);
    if ((code[at] & 0xF0) == 0x70 && disp < 0) heads.push_back(static_cast<int64_t>(at) + 2 + disp);
  }
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_GT(heads[0], 0);
  EXPECT_EQ(heads[0] % cg::kX86LoopAlign, 0);
}

// x87_regs[1] := x87_regs[0] * 1.1 + 1e300: constants live in the blob's read-only data.
TEST(Codegen, ReadOnlyDataIsPlacedAndResolvedInsideTheBlob) {
  for (cg::Arch arch : runnable_arches()) {
    auto target = make_target(arch);
    cg::CompileContext cctx;
    cg::FunctionBuilder b(*target, "f");
    auto ctx = b.param(0);
    auto x = b.load(Type::F64, ctx, cg::MemFlags::Context, ctx_offset::kX87Regs);
    auto y = b.fadd(b.fmul(x, b.fconst(Type::F64, 1.1)), b.fconst(Type::F64, 1e300));
    b.store(y, ctx, cg::MemFlags::Context, ctx_offset::kX87Regs + 8);
    b.ret();
    ASSERT_TRUE(b.compile(cctx).ok());
    EXPECT_TRUE(cctx.last.relocs.empty());
    LiftedProgram program;
    program.arch = arch;
    program.code = cctx.last.code;
    program.contents.functions.push_back({0x401000, 0, static_cast<uint32_t>(cctx.last.code.size()), 0});
    harness::GuestCase c = default_case(0x401000);
    c.context.x87_regs[0] = 3.0;
    auto r = run_case(program, c);
    ASSERT_TRUE(r.ok()) << r.error();
    volatile double three = 3.0;
    EXPECT_EQ(r->context.x87_regs[1], three * 1.1 + 1e300) << arch_name(arch);
  }
}

}  // namespace
}  // namespace kavrin::test
