#include "recomp/codegen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <llvm/ADT/MapVector.h>
#include <llvm/ADT/PostOrderIterator.h>
#include <llvm/ADT/STLExtras.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/Analysis/BlockFrequencyInfo.h>
#include <llvm/Analysis/BranchProbabilityInfo.h>
#include <llvm/Analysis/LoopInfo.h>
#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/Analysis/ValueTracking.h>
#include <llvm/BinaryFormat/ELF.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/InlineAsm.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/MDBuilder.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/ValueHandle.h>
#include <llvm/IR/Verifier.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/CommandLine.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/Target/TargetOptions.h>
#include <llvm/Transforms/Utils/BasicBlockUtils.h>
#include <llvm/Transforms/Utils/Local.h>
#include <llvm/TargetParser/Triple.h>

namespace kavrin::cg {

namespace {

llvm::Value* V(Value v) { return static_cast<llvm::Value*>(v.impl); }
Value W(llvm::Value* v) { return Value{v}; }
llvm::BasicBlock* B(Block b) { return static_cast<llvm::BasicBlock*>(b.impl); }

constexpr const char* kMadeNanKind = "kavrin.made_nan";

// The leaves one made-NaN test may compare; a longer chain is cut there and tested in parts.
constexpr size_t kMadeNanLeaves = 16;

bool makes_nan_op(const llvm::Instruction& inst) {
  switch (inst.getOpcode()) {
    case llvm::Instruction::FAdd:
    case llvm::Instruction::FSub:
    case llvm::Instruction::FMul:
    case llvm::Instruction::FDiv: return true;
    default: break;
  }
  auto* call = llvm::dyn_cast<llvm::IntrinsicInst>(&inst);
  return call && call->getIntrinsicID() == llvm::Intrinsic::sqrt;
}

// Whether `cmp` is `fcmp pred x, y` with {x, y} the values given, or x and a constant that is not
// a NaN when both values are x (how InstCombine writes a test of one value).
bool is_fcmp_of(llvm::Value* cmp, llvm::CmpInst::Predicate pred, llvm::Value* a, llvm::Value* b) {
  auto* c = llvm::dyn_cast<llvm::FCmpInst>(cmp);
  if (!c || c->getPredicate() != pred) return false;
  llvm::Value *x = c->getOperand(0), *y = c->getOperand(1);
  if ((x == a && y == b) || (x == b && y == a)) return true;
  if (a != b) return false;
  auto* k = llvm::dyn_cast<llvm::ConstantFP>(x == a ? y : x);
  return (x == a || y == a) && k && !k->isNaN();
}

// Whether a marked select still tests what `select_made_nan` was given: the optimiser may have
// moved an operation of its users under it (1 / sqrt x as select(c, NaN, 1 / sqrt x)).
bool tests_made_nan(llvm::SelectInst& sel, llvm::Instruction& op) {
  llvm::Value *x = nullptr, *y = nullptr;
  llvm::Value* cond = sel.getCondition();
  if (auto* bin = llvm::dyn_cast<llvm::BinaryOperator>(cond); bin && bin->getOpcode() == llvm::Instruction::And) {
    x = bin->getOperand(0), y = bin->getOperand(1);
  } else if (auto* s = llvm::dyn_cast<llvm::SelectInst>(cond); s && llvm::isa<llvm::ConstantInt>(s->getFalseValue()) &&
                                                               llvm::cast<llvm::ConstantInt>(s->getFalseValue())->isZero()) {
    x = s->getCondition(), y = s->getTrueValue();
  } else {
    return false;
  }
  llvm::Value* a = op.getOperand(0);
  llvm::Value* b = llvm::isa<llvm::CallInst>(op) ? a : op.getOperand(1);
  auto uno = [&](llvm::Value* v) { return is_fcmp_of(v, llvm::CmpInst::FCMP_UNO, &op, &op); };
  auto ord = [&](llvm::Value* v) { return is_fcmp_of(v, llvm::CmpInst::FCMP_ORD, a, b); };
  return (uno(x) && ord(y)) || (uno(y) && ord(x));
}

// The selects of `select_made_nan`, in dominance order. x86 and the host differ only in the NaN
// an operation makes from operands that are not NaN; which operand NaN passes through an
// operation depends on position and quietness, not on bits, the same on both. So an operation
// fed by a marked select may take the operation under it instead: the host's default NaN then
// passes up the chain where x86's would, and the chain's top replaces it once, when no leaf
// operand of the chain carries that very bit pattern. The selects inside the chain lose their
// users and go; each top tests for a NaN result and branches to the rest, which is rarely run.
void defer_made_nans(llvm::Function& fn) {
  const unsigned kind = fn.getContext().getMDKindID(kMadeNanKind);
  struct Chain {
    llvm::Instruction* op;
    // Tracked: a leaf that is another chain's select becomes its phi below.
    llvm::SmallVector<llvm::WeakTrackingVH, kMadeNanLeaves> leaves;
  };
  llvm::MapVector<llvm::Value*, Chain> chains;
  llvm::SmallVector<llvm::WeakTrackingVH, 32> dead;
  llvm::ReversePostOrderTraversal<llvm::Function*> rpo(&fn);
  for (llvm::BasicBlock* bb : rpo) {
    for (llvm::Instruction& inst : *bb) {
      auto* sel = llvm::dyn_cast<llvm::SelectInst>(&inst);
      if (!sel || !sel->getMetadata(kind)) continue;
      auto* op = llvm::dyn_cast<llvm::Instruction>(sel->getFalseValue());
      if (!op || !makes_nan_op(*op) || !llvm::isa<llvm::ConstantFP>(sel->getTrueValue())) continue;
      if (!tests_made_nan(*sel, *op)) continue;
      // The operation's other users must not see its NaN bits change: compares do not.
      const bool own = llvm::all_of(op->users(), [&](llvm::User* u) { return u == sel || llvm::isa<llvm::FCmpInst>(u); });
      Chain chain{op, {}};
      auto add_leaf = [&](llvm::Value* v) {
        auto* k = llvm::dyn_cast<llvm::ConstantFP>(v);
        if (!(k && !k->isNaN()) && !llvm::is_contained(chain.leaves, v)) chain.leaves.emplace_back(v);
      };
      const unsigned operands = llvm::isa<llvm::CallInst>(op) ? 1 : 2;
      for (unsigned i = 0; i < operands; ++i) {
        llvm::Value* v = op->getOperand(i);
        auto below = chains.find(v);
        if (own && below != chains.end() && chain.leaves.size() + below->second.leaves.size() <= kMadeNanLeaves) {
          op->setOperand(i, below->second.op);
          for (llvm::Value* leaf : below->second.leaves) add_leaf(leaf);
        } else {
          add_leaf(v);
        }
      }
      // The old test reads the selects under it; gone, they have no user left but the chain's top.
      if (auto* old = llvm::dyn_cast<llvm::Instruction>(sel->getCondition())) {
        sel->setCondition(llvm::ConstantInt::getFalse(fn.getContext()));
        dead.push_back(old);
      }
      chains.insert({sel, std::move(chain)});
    }
  }
  llvm::SmallVector<llvm::WeakTrackingVH, 32> tops;
  for (auto& entry : chains) tops.push_back(entry.first);
  for (llvm::WeakTrackingVH& v : dead) {
    if (v) llvm::RecursivelyDeleteTriviallyDeadInstructions(v);
  }
  for (llvm::WeakTrackingVH& v : tops) {
    if (v) llvm::RecursivelyDeleteTriviallyDeadInstructions(v);
  }
  llvm::MDBuilder md(fn.getContext());
  for (llvm::WeakTrackingVH& v : tops) {
    if (!v) continue;
    auto* sel = llvm::cast<llvm::SelectInst>(v);
    const Chain& chain = chains.find(sel)->second;
    llvm::IRBuilder<> ir(sel);
    llvm::Value* nan = ir.CreateFCmpUNO(chain.op, chain.op);
    llvm::Instruction* then = llvm::SplitBlockAndInsertIfThen(nan, sel, false, md.createUnlikelyBranchWeights());
    ir.SetInsertPoint(then);
    // Kept a branch: if-converted, the leaf tests would run on every pass again.
    ir.CreateCall(llvm::InlineAsm::get(llvm::FunctionType::get(ir.getVoidTy(), false), "", "", true));
    // The host's made NaN is its default NaN. A leaf NaN reaches the top quieted, and so is that
    // bit pattern only when it was one already: then it is the guest's and stays.
    llvm::Type* bits = ir.getIntNTy(chain.op->getType()->getPrimitiveSizeInBits());
    llvm::Constant* host_nan =
        llvm::ConstantExpr::getBitCast(llvm::ConstantFP::getQNaN(chain.op->getType()), bits);
    llvm::Value* made = ir.CreateICmpEQ(ir.CreateBitCast(chain.op, bits), host_nan);
    for (llvm::Value* leaf : chain.leaves) made = ir.CreateAnd(made, ir.CreateICmpNE(ir.CreateBitCast(leaf, bits), host_nan));
    llvm::Value* fixed = ir.CreateSelect(made, sel->getTrueValue(), chain.op);
    ir.SetInsertPoint(sel);
    llvm::PHINode* phi = ir.CreatePHI(sel->getType(), 2);
    phi->addIncoming(chain.op, llvm::cast<llvm::Instruction>(nan)->getParent());
    phi->addIncoming(fixed, then->getParent());
    sel->replaceAllUsesWith(phi);
    sel->eraseFromParent();
  }
}

constexpr std::pair<const char*, const char*> kTunedOptions[] = {
    {"memdep-block-number-limit", "50"},
    {"dse-memoryssa-defs-per-block-limit", "300"},
    // Block order by the extended TSP model: a loop whose exit test sits mid-body is laid out
    // with that test as its one conditional back edge, not a forward exit plus an unconditional
    // jump back (a byte-scanning loop ran 1.25x faster; the bench kernels did not move).
    {"enable-ext-tsp-block-placement", "true"},
};

void init_llvm_targets() {
  static std::once_flag once;
  std::call_once(once, [] {
    LLVMInitializeX86TargetInfo();
    LLVMInitializeX86Target();
    LLVMInitializeX86TargetMC();
    LLVMInitializeX86AsmPrinter();
    LLVMInitializeAArch64TargetInfo();
    LLVMInitializeAArch64Target();
    LLVMInitializeAArch64TargetMC();
    LLVMInitializeAArch64AsmPrinter();
    // Search budgets for long functions (hundreds of calls, thousands of stores), where the
    // searches mostly walk code that holds nothing to remove. GVN's search for an earlier value
    // of a load stops after 50 blocks (LLVM's default: 200); dead-store elimination looks at 300
    // stores of a function, those nearest its exits (default: 5000). Every bench kernel compiles
    // to the same code.
    auto& options = llvm::cl::getRegisteredOptions();
    for (const auto& [name, value] : kTunedOptions) {
      auto option = options.find(name);
      if (option != options.end()) option->second->addOccurrence(0, option->first(), value);
    }
  });
}

// InstCombine turns a phi of zero-extended values into the zero extension of a narrower phi,
// and the back end, seeing a 32-bit value from another block, then copies it to clear the upper
// half each time it is used in an address. A 64-bit phi of values extended where they are made
// leaves the clearing to the 32-bit operations that make them, where it is free.
void widen_extended_phis(llvm::Function& fn) {
  llvm::Type* i32 = llvm::Type::getInt32Ty(fn.getContext());
  llvm::Type* i64 = llvm::Type::getInt64Ty(fn.getContext());
  const llvm::DataLayout& layout = fn.getParent()->getDataLayout();
  std::vector<llvm::PHINode*> roots;
  for (llvm::BasicBlock& block : fn) {
    for (llvm::PHINode& phi : block.phis()) {
      if (phi.getType() != i32) continue;
      for (llvm::User* user : phi.users()) {
        if (llvm::isa<llvm::ZExtInst>(user) && user->getType() == i64) {
          roots.push_back(&phi);
          break;
        }
      }
    }
  }
  if (roots.empty()) return;
  llvm::MapVector<llvm::PHINode*, llvm::PHINode*> phis;
  llvm::DenseMap<llvm::Value*, llvm::Value*> made;
  std::vector<llvm::PHINode*> work;
  auto wide_phi = [&](llvm::PHINode* phi) {
    auto [it, added] = phis.insert({phi, nullptr});
    if (added) {
      it->second = llvm::PHINode::Create(i64, phi->getNumIncomingValues(), "", phi->getIterator());
      work.push_back(phi);
    }
    return it->second;
  };
  // The 64-bit value of `v` (zero upper half) as seen at the end of `from`.
  auto wide = [&](llvm::Value* v, llvm::BasicBlock* from) -> llvm::Value* {
    if (auto* c = llvm::dyn_cast<llvm::ConstantInt>(v)) return llvm::ConstantInt::get(i64, c->getZExtValue());
    if (auto* phi = llvm::dyn_cast<llvm::PHINode>(v)) return wide_phi(phi);
    if (auto* t = llvm::dyn_cast<llvm::TruncInst>(v)) {
      llvm::Value* x = t->getOperand(0);
      if (x->getType() == i64 && llvm::MaskedValueIsZero(x, llvm::APInt::getHighBitsSet(64, 32), layout)) return x;
    }
    auto* inst = llvm::dyn_cast<llvm::Instruction>(v);
    if (!inst) return llvm::IRBuilder<>(from->getTerminator()).CreateZExt(v, i64);
    llvm::Value*& ext = made[v];
    if (!ext) {
      auto at = inst->getInsertionPointAfterDef();
      ext = at ? llvm::IRBuilder<>(inst->getParent(), *at).CreateZExt(v, i64)
               : llvm::IRBuilder<>(from->getTerminator()).CreateZExt(v, i64);
    }
    return ext;
  };
  for (llvm::PHINode* root : roots) wide_phi(root);
  while (!work.empty()) {
    llvm::PHINode* phi = work.back();
    work.pop_back();
    llvm::PHINode* to = phis[phi];
    for (unsigned i = 0; i < phi->getNumIncomingValues(); ++i) {
      to->addIncoming(wide(phi->getIncomingValue(i), phi->getIncomingBlock(i)), phi->getIncomingBlock(i));
    }
  }
  for (auto& [phi, to] : phis) {
    for (llvm::User* user : llvm::make_early_inc_range(phi->users())) {
      if (llvm::isa<llvm::ZExtInst>(user) && user->getType() == i64) {
        user->replaceAllUsesWith(to);
        llvm::cast<llvm::Instruction>(user)->eraseFromParent();
      }
    }
    if (!phi->use_empty()) {
      llvm::IRBuilder<> at(phi->getParent(), phi->getParent()->getFirstInsertionPt());
      phi->replaceAllUsesWith(at.CreateTrunc(to, i32));
    }
  }
  for (auto& [phi, to] : phis) phi->eraseFromParent();
}

std::string to_string(llvm::Error e) {
  std::string s;
  llvm::raw_string_ostream os(s);
  os << e;
  return os.str();
}

}  // namespace

std::vector<std::string> missing_tuned_options() {
  init_llvm_targets();
  std::vector<std::string> missing;
  auto& options = llvm::cl::getRegisteredOptions();
  for (const auto& [name, value] : kTunedOptions) {
    auto option = options.find(name);
    if (option == options.end() || option->second->getNumOccurrences() == 0) missing.push_back(name);
  }
  return missing;
}

unsigned int_width(Type type) {
  switch (type) {
    case Type::I1: return 1;
    case Type::I8: return 8;
    case Type::I16: return 16;
    case Type::I32: return 32;
    case Type::I64: return 64;
    case Type::F32:
    case Type::F64:
    case Type::V128:
    case Type::Ptr: return 0;
  }
  return 0;
}

Type int_type(unsigned bits) {
  switch (bits) {
    case 1: return Type::I1;
    case 8: return Type::I8;
    case 16: return Type::I16;
    case 64: return Type::I64;
    default: return Type::I32;
  }
}

std::string guest_symbol_name(uint32_t va, bool body) {
  char buf[32];
  std::snprintf(buf, sizeof buf, body ? "guest_%08x_r" : "guest_%08x", va);
  return buf;
}

// Marks a store of what memory already holds (FunctionBuilder::memory_holds_at_entry).
constexpr const char* kHoldsKind = "kavrin.holds";

// Once the optimiser has forwarded them, those stores go: memory holds their values anyway.
// They stand in the entry block, which no block precedes: the one pass that merges stores
// keeping the first one's metadata (merged load-store motion) takes them from the two arms of a
// diamond, which the entry block never is. The others keep no unknown metadata on what they
// make, so a mark never passes to a store that matters.
void drop_stores_of_held_values(llvm::Function& fn) {
  std::vector<llvm::Instruction*> held;
  for (llvm::BasicBlock& bb : fn) {
    for (llvm::Instruction& i : bb) {
      if (llvm::isa<llvm::StoreInst>(i) && i.getMetadata(kHoldsKind)) held.push_back(&i);
    }
  }
  for (llvm::Instruction* i : held) i->eraseFromParent();
}

// A regcall function of `fn`'s module that makes a C call of prototype `type` to its first
// argument with the others. `call` gives the call's attributes (those of its prototype).
llvm::Function* c_call_thunk(llvm::Function& fn, llvm::FunctionType* type, const llvm::CallInst& call, unsigned n) {
  llvm::Module& module = *fn.getParent();
  llvm::LLVMContext& ctx = module.getContext();
  std::vector<llvm::Type*> params{llvm::PointerType::get(ctx, 0)};
  params.insert(params.end(), type->param_begin(), type->param_end());
  auto* thunk = llvm::Function::Create(llvm::FunctionType::get(type->getReturnType(), params, false),
                                       llvm::GlobalValue::InternalLinkage, fn.getName() + ".c" + std::to_string(n), module);
  thunk->setCallingConv(llvm::CallingConv::X86_RegCall);
  thunk->setAttributes(llvm::AttributeList::get(ctx, llvm::AttributeList::FunctionIndex, fn.getAttributes().getFnAttrs()));
  thunk->addFnAttr(llvm::Attribute::NoInline);
  auto* bb = llvm::BasicBlock::Create(ctx, "", thunk);
  std::vector<llvm::Value*> args;
  for (unsigned k = 1; k < thunk->arg_size(); ++k) args.push_back(thunk->getArg(k));
  auto* inner = llvm::CallInst::Create(type, thunk->getArg(0), args, "", bb);
  inner->setAttributes(call.getAttributes());
  llvm::ReturnInst::Create(ctx, type->getReturnType()->isVoidTy() ? nullptr : inner, bb);
  return thunk;
}

// Under regcall a register entry keeps XMM8-15 for its caller, and a C function may clobber
// them: a register entry that calls one anywhere saves and reloads all eight on every run, though
// the call may lie on a path seldom taken. Where the estimate has its C calls run less than once
// per run of the function, each goes through a small regcall function instead, which then saves
// them only when a call is made.
void route_rare_c_calls(llvm::Function& fn) {
  if (fn.getCallingConv() != llvm::CallingConv::X86_RegCall) return;
  std::vector<llvm::CallInst*> calls;
  for (llvm::BasicBlock& bb : fn) {
    for (llvm::Instruction& i : bb) {
      auto* c = llvm::dyn_cast<llvm::CallInst>(&i);
      if (!c || c->getCallingConv() != llvm::CallingConv::C || llvm::isa<llvm::IntrinsicInst>(c) || c->isInlineAsm()) continue;
      if (c->isMustTailCall()) return;
      calls.push_back(c);
    }
  }
  if (calls.empty()) return;
  llvm::DominatorTree dt(fn);
  llvm::LoopInfo li(dt);
  llvm::BranchProbabilityInfo bpi(fn, li);
  llvm::BlockFrequencyInfo bfi(fn, bpi, li);
  const double entry = double(bfi.getEntryFreq().getFrequency());
  double runs = 0;
  for (llvm::CallInst* c : calls) runs += double(bfi.getBlockFreq(c->getParent()).getFrequency()) / entry;
  if (runs >= 1.0) return;
  std::map<llvm::FunctionType*, llvm::Function*> thunks;
  for (llvm::CallInst* c : calls) {
    llvm::Function*& thunk = thunks[c->getFunctionType()];
    if (!thunk) thunk = c_call_thunk(fn, c->getFunctionType(), *c, unsigned(thunks.size() - 1));
    std::vector<llvm::Value*> args{c->getCalledOperand()};
    args.insert(args.end(), c->arg_begin(), c->arg_end());
    auto* call = llvm::CallInst::Create(thunk, args, "", c->getIterator());
    call->setCallingConv(llvm::CallingConv::X86_RegCall);
    c->replaceAllUsesWith(call);
    c->eraseFromParent();
  }
}

// The optimiser and code-generator pipelines of one target, built on first use and run on one
// module after another. Cached analyses are dropped after each run, so nothing of one function
// is seen by the next and the output does not depend on what was compiled before.
struct Pipeline {
  llvm::TargetLibraryInfoImpl tlii;
  llvm::LoopAnalysisManager lam;
  llvm::FunctionAnalysisManager fam;
  llvm::CGSCCAnalysisManager cgam;
  llvm::ModuleAnalysisManager mam;
  llvm::PassBuilder pb;
  llvm::SmallVector<char, 0> object;
  llvm::raw_svector_ostream object_stream{object};
  llvm::legacy::PassManager codegen;
  llvm::TargetMachine& tm;
  std::optional<bool> can_emit;

  llvm::ModulePassManager passes;
  std::string pass_error;

  // The function passes of LLVM's O2 pipeline in their order. A module holds one guest function
  // and declarations, so the inliner and the whole-module passes around it find nothing to do
  // and are left out, and so are unrolling and vectorising: guest code is compiled as it was
  // written (the guest compiler made those choices), which keeps the code small and the
  // compile quick. Of the two InstCombine runs around the late SROA only the second is kept:
  // the first changed no code of any kernel or test program.
  static constexpr const char* kFunctionPasses =
      "lower-expect,simplifycfg,sroa<modify-cfg>,early-cse,mem2reg,instcombine<no-verify-fixpoint>,"
      "simplifycfg<switch-range-to-icmp>,"
      // What follows the inliner, per function.
      "sroa<modify-cfg>,early-cse<memssa>,jump-threading,correlated-propagation,"
      "simplifycfg<switch-range-to-icmp>,instcombine<no-verify-fixpoint>,aggressive-instcombine,tailcallelim,"
      "simplifycfg<switch-range-to-icmp>,reassociate,constraint-elimination,"
      "loop-mssa(loop-instsimplify,loop-simplifycfg,licm<no-allowspeculation>,"
      "loop-rotate<header-duplication;no-prepare-for-lto>,licm<allowspeculation>,"
      "simple-loop-unswitch<no-nontrivial;trivial>),"
      "simplifycfg<switch-range-to-icmp>,instcombine<no-verify-fixpoint>,"
      "loop(loop-idiom,indvars,simple-loop-unswitch<no-nontrivial;trivial>,loop-deletion),"
      "sroa<modify-cfg>,vector-combine,mldst-motion<no-split-footer-bb>,gvn,sccp,bdce,instcombine<no-verify-fixpoint>,"
      "jump-threading,correlated-propagation,adce,memcpyopt,dse,loop-mssa(licm<allowspeculation>),"
      "simplifycfg<switch-range-to-icmp;hoist-common-insts;sink-common-insts>,instcombine<no-verify-fixpoint>,"
      // The optimisation stage.
      "float2int,lower-constant-intrinsics,loop(loop-rotate<header-duplication;no-prepare-for-lto>,loop-deletion),"
      "infer-alignment,loop-load-elim,instcombine<no-verify-fixpoint>,"
      "simplifycfg<forward-switch-cond;switch-range-to-icmp;switch-to-lookup;no-keep-loops;hoist-common-insts;"
      "sink-common-insts>,"
      "vector-combine,sroa<preserve-cfg>,infer-alignment,instcombine<no-verify-fixpoint>,"
      "loop-mssa(licm<allowspeculation>),alignment-from-assumptions,loop-sink,instsimplify,div-rem-pairs,tailcallelim,"
      "simplifycfg<switch-range-to-icmp;speculate-unpredictables>";

  Pipeline(llvm::TargetMachine& tm, const std::string& triple) : tlii(llvm::Triple(triple)), pb(&tm), tm(tm) {
    // No library functions: loop idioms must not become memset or memcpy calls.
    tlii.disableAllFunctions();
    fam.registerPass([this] { return llvm::TargetLibraryAnalysis(tlii); });
    pb.registerModuleAnalyses(mam);
    pb.registerCGSCCAnalyses(cgam);
    pb.registerFunctionAnalyses(fam);
    pb.registerLoopAnalyses(lam);
    pb.crossRegisterProxies(lam, fam, cgam, mam);
    if (auto e = pb.parsePassPipeline(passes, std::string("function(") + kFunctionPasses + ")")) {
      pass_error = "cannot build the optimiser's pass list: " + to_string(std::move(e));
    }
  }

  // Optimises the module and leaves its object file in `object`.
  Result<Unit, std::string> run(llvm::Module& module) {
    if (!pass_error.empty()) return err(pass_error);
    passes.run(module, mam);
    std::vector<llvm::Function*> defined;
    for (llvm::Function& fn : module) {
      if (!fn.isDeclaration()) defined.push_back(&fn);
    }
    for (llvm::Function* fn : defined) {
      drop_stores_of_held_values(*fn);
      defer_made_nans(*fn);
      widen_extended_phis(*fn);
      route_rare_c_calls(*fn);
    }
    lam.clear();
    fam.clear();
    cgam.clear();
    mam.clear();
    if (!can_emit) {
      codegen.add(new llvm::TargetLibraryInfoWrapperPass(tlii));
      can_emit = !tm.addPassesToEmitFile(codegen, object_stream, nullptr, llvm::CodeGenFileType::ObjectFile);
    }
    if (!*can_emit) return err(std::string("the target cannot emit object files"));
    object.clear();
    codegen.run(module);
    return Unit{};
  }
};

struct Target::Impl {
  llvm::LLVMContext context;
  std::unique_ptr<llvm::TargetMachine> machine;
  std::string triple;
  std::unique_ptr<Pipeline> pipe;

  Pipeline& pipeline() {
    if (!pipe) pipe = std::make_unique<Pipeline>(*machine, triple);
    return *pipe;
  }
};

Target::Target(Arch arch, std::unique_ptr<Impl> impl) : arch_(arch), impl_(std::move(impl)) {}
Target::~Target() = default;

void Target::release_pipeline() { impl_->pipe.reset(); }

Result<std::unique_ptr<Target>, std::string> Target::create(Arch arch) {
  init_llvm_targets();
  auto impl = std::make_unique<Impl>();
  impl->triple = arch == Arch::X86_64 ? "x86_64-unknown-linux-gnu" : "aarch64-unknown-linux-gnu";
  llvm::Triple triple(impl->triple);
  if (triple.getArch() == llvm::Triple::UnknownArch) {
    return err(std::string("unknown target triple ") + impl->triple);
  }
  std::string error;
  const llvm::Target* target = llvm::TargetRegistry::lookupTarget(impl->triple, error);
  if (!target) return err(error);
  llvm::TargetOptions options;
  options.AllowFPOpFusion = llvm::FPOpFusion::Strict;
  options.UnsafeFPMath = false;
  options.NoInfsFPMath = false;
  options.NoNaNsFPMath = false;
  options.FunctionSections = false;
  options.DataSections = false;
  // A small hot loop that straddles a 64-byte boundary costs up to a fifth of its speed, so where
  // a loop lands decided speed by chance, image to image. 32-byte loop heads (the writer places
  // such functions at 32 too) gave the same gain as 64 for a third of the padding.
  if (arch == Arch::X86_64) options.LoopAlignment = kX86LoopAlign;
  // The small model's ADRP pairs break when a function is placed at a 16-byte boundary.
  auto code_model = arch == Arch::AArch64 ? llvm::CodeModel::Tiny : llvm::CodeModel::Small;
  const char* cpu = arch == Arch::AArch64 ? "generic" : "x86-64";
  // The baseline's tuning splits an address of two registers and a displacement into a LEA and
  // an ADD. Guest addresses are the memory base plus register sums, recomputed every loop pass
  // from the base copied at the back edge, so the split costs an instruction per access stream;
  // a three-part LEA is one instruction on every current core. Tuning only: no instruction set
  // feature changes.
  const char* features = arch == Arch::AArch64 ? "" : "-slow-3ops-lea";
  impl->machine.reset(target->createTargetMachine(impl->triple, cpu, features, options, llvm::Reloc::PIC_,
                                                  code_model, llvm::CodeGenOptLevel::Default));
  if (!impl->machine) return err(std::string("cannot create a target machine for ") + impl->triple);
  return std::unique_ptr<Target>(new Target(arch, std::move(impl)));
}

struct FunctionBuilder::Impl {
  Target& target;
  llvm::LLVMContext& ctx;
  std::unique_ptr<llvm::Module> module;
  llvm::Function* fn = nullptr;
  llvm::Function* context_entry = nullptr;  // set when `fn` is a register entry
  std::vector<int32_t> offsets;             // of the words a register entry takes
  StackWords stack;
  llvm::IRBuilder<> ir;
  llvm::BasicBlock* entry = nullptr;
  std::vector<llvm::AllocaInst*> vars;
  // By SigRef: the prototype, and the convention call_indirect calls it in.
  struct Signature {
    llvm::FunctionType* type;
    llvm::CallingConv::ID convention;
  };
  std::vector<Signature> sigs;
  std::map<llvm::BasicBlock*, uint64_t> order;
  std::optional<Variable> guest_base;
  llvm::MDNode* tbaa_context = nullptr;
  llvm::MDNode* tbaa_guest = nullptr;
  llvm::MDNode* tbaa_table = nullptr;
  llvm::MDNode* invariant = nullptr;
  bool compiled = false;

  Impl(Target& t, const std::string& name, const std::vector<int32_t>& register_offsets, bool returns_registers,
       const StackWords& stack_words)
      : target(t), ctx(t.impl().context), module(std::make_unique<llvm::Module>("guest", ctx)), ir(ctx),
        offsets(register_offsets), stack(stack_words) {
    module->setTargetTriple(t.impl().triple);
    module->setDataLayout(t.impl().machine->createDataLayout());
    auto* fty = llvm::FunctionType::get(ir.getVoidTy(), {ir.getPtrTy()}, false);
    if (register_offsets.empty()) {
      fn = llvm::Function::Create(fty, llvm::GlobalValue::ExternalLinkage, name, module.get());
    } else {
      // Created first, so the code starts with it.
      context_entry = llvm::Function::Create(fty, llvm::GlobalValue::ExternalLinkage, name, module.get());
      context_entry->setDSOLocal(true);
      add_attributes(context_entry);
      fn = llvm::Function::Create(register_type(returns_registers), llvm::GlobalValue::ExternalLinkage, name + "_r",
                                  module.get());
      fn->setCallingConv(register_convention(returns_registers));
      fn->addFnAttr(llvm::Attribute::NoInline);
    }
    fn->setDSOLocal(true);
    add_attributes(fn);
    // Without a frame pointer, RBP is the one register a call keeps, and a function's memory base
    // settles there. As a base RBP takes a displacement byte, and base + index + displacement
    // costs a cycle more per access on the Zen 2 these were measured on (mujs's string loops:
    // 20% slower). With it, calls cost a little: the base is reloaded after each.
    if (context_entry && t.arch() == Arch::X86_64) fn->addFnAttr("frame-pointer", "non-leaf");
    entry = llvm::BasicBlock::Create(ctx, "entry", fn);
    order[entry] = 0;
    llvm::MDBuilder md(ctx);
    auto* root = md.createTBAARoot("kavrin");
    auto tag = [&](const char* name) {
      auto* type = md.createTBAAScalarTypeNode(name, root);
      return md.createTBAAStructTagNode(type, type, 0);
    };
    tbaa_context = tag("context");
    tbaa_guest = tag("guest");
    tbaa_table = tag("table");
    invariant = llvm::MDNode::get(ctx, {});
    if (context_entry) build_context_entry();
    ir.SetInsertPoint(entry);
  }

  // preserve_none keeps no host register for the caller, so calls between register entries
  // save nothing, and a register entry can end in a tail call of a C function (the runtime's
  // services, context entries). To return eight words in registers x86-64 needs regcall (the
  // others return three at most and the rest through memory), which keeps RBX, RBP, R14, R15
  // and XMM8-15 for its caller; on AArch64 preserve_none returns them in W0-W7.
  llvm::CallingConv::ID register_convention(bool returns_registers) const {
    if (returns_registers && target.arch() == Arch::X86_64) return llvm::CallingConv::X86_RegCall;
    return llvm::CallingConv::PreserveNone;
  }

  // A call of a register entry. Under regcall a callee does not keep the registers its arguments
  // come in, but LLVM's caller takes one that carries no value (poison) as kept, and may hold a
  // value of its own there across the call: such an argument goes as 0 instead.
  llvm::CallInst* call_register_entry(llvm::Function* f, std::vector<llvm::Value*> args) {
    if (f->getCallingConv() == llvm::CallingConv::X86_RegCall) {
      for (llvm::Value*& a : args) {
        if (llvm::isa<llvm::PoisonValue>(a)) a = llvm::Constant::getNullValue(a->getType());
      }
    }
    auto* call = ir.CreateCall(f->getFunctionType(), f, args);
    call->setCallingConv(f->getCallingConv());
    return call;
  }

  static bool is_register_entry(const llvm::Function* f) {
    return f->getCallingConv() == llvm::CallingConv::PreserveNone || f->getCallingConv() == llvm::CallingConv::X86_RegCall;
  }

  // The context pointer goes after the words, so that on x86-64 a word comes in the register it
  // goes back out in; the stack words and the memory base follow it. Argument `i` as param()
  // numbers them: 0 the pointer, 1.. the words, then the stack words and the base.
  static unsigned register_words(const llvm::Function* f) {
    unsigned words = 0;
    while (!f->getArg(words)->getType()->isPointerTy()) ++words;
    return words;
  }
  static llvm::Value* register_arg(llvm::Function* f, unsigned i) {
    const unsigned words = register_words(f);
    return f->getArg(i == 0 ? words : i <= words ? i - 1 : i);
  }

  llvm::FunctionType* register_type(bool returns_registers) {
    std::vector<llvm::Type*> params(offsets.size(), ir.getInt32Ty());
    params.push_back(ir.getPtrTy());
    params.insert(params.end(), stack_words(target.arch()), ir.getInt32Ty());
    params.push_back(ir.getPtrTy());
    llvm::Type* result = ir.getVoidTy();
    if (returns_registers) result = llvm::StructType::get(ctx, std::vector<llvm::Type*>(offsets.size(), ir.getInt32Ty()));
    return llvm::FunctionType::get(result, params, false);
  }

  // The words at `offsets` loaded from the context, as the struct a register entry returns.
  llvm::Value* registers_from_context(llvm::Value* context, llvm::Type* type) {
    llvm::Value* out = llvm::PoisonValue::get(type);
    for (size_t i = 0; i < offsets.size(); ++i) {
      auto* load = ir.CreateAlignedLoad(ir.getInt32Ty(), addr(context, offsets[i]), llvm::Align(4));
      mark(load, MemFlags::Context);
      out = ir.CreateInsertValue(out, load, {static_cast<unsigned>(i)});
    }
    return out;
  }

  void build_context_entry() {
    ir.SetInsertPoint(llvm::BasicBlock::Create(ctx, "entry", context_entry));
    llvm::Value* context = context_entry->getArg(0);
    std::vector<llvm::Value*> args;
    for (int32_t offset : offsets) {
      auto* load = ir.CreateAlignedLoad(ir.getInt32Ty(), addr(context, offset), llvm::Align(4));
      mark(load, MemFlags::Context);
      args.push_back(load);
    }
    args.push_back(context);
    auto* base = ir.CreateAlignedLoad(ir.getPtrTy(), addr(context, stack.memory_base), llvm::Align(8));
    mark(base, MemFlags::Context);
    for (unsigned k = 0; k < stack_words(target.arch()); ++k) {
      if (!(stack.taken >> k & 1)) {
        args.push_back(llvm::PoisonValue::get(ir.getInt32Ty()));
        continue;
      }
      // The guest address wraps in 32 bits.
      auto* at = ir.CreateZExt(ir.CreateAdd(args[stack.esp], ir.getInt32(4 + 4 * k)), ir.getInt64Ty());
      auto* word = ir.CreateAlignedLoad(ir.getInt32Ty(), ir.CreateGEP(ir.getInt8Ty(), base, at), llvm::Align(1));
      mark(word, MemFlags::Guest);
      args.push_back(word);
    }
    args.push_back(base);
    auto* call = call_register_entry(fn, args);
    if (!fn->getReturnType()->isVoidTy()) {
      for (size_t i = 0; i < offsets.size(); ++i) {
        auto* store = ir.CreateAlignedStore(ir.CreateExtractValue(call, {static_cast<unsigned>(i)}),
                                            addr(context, offsets[i]), llvm::Align(4));
        mark(store, MemFlags::Context);
      }
    }
    ir.CreateRetVoid();
  }

  void mark(llvm::Instruction* access, MemFlags flags) {
    switch (flags) {
      case MemFlags::Context: access->setMetadata(llvm::LLVMContext::MD_tbaa, tbaa_context); break;
      case MemFlags::Guest: access->setMetadata(llvm::LLVMContext::MD_tbaa, tbaa_guest); break;
      case MemFlags::Table:
        access->setMetadata(llvm::LLVMContext::MD_tbaa, tbaa_table);
        if (llvm::isa<llvm::LoadInst>(access)) access->setMetadata(llvm::LLVMContext::MD_invariant_load, invariant);
        break;
    }
  }

  static void add_attributes(llvm::Function* f) {
    f->addFnAttr(llvm::Attribute::NoUnwind);
    f->addFnAttr("frame-pointer", "none");
    f->addFnAttr("no-builtins");
  }

  llvm::Type* lt(Type type) {
    switch (type) {
      case Type::I1: return ir.getInt1Ty();
      case Type::I8: return ir.getInt8Ty();
      case Type::I16: return ir.getInt16Ty();
      case Type::I32: return ir.getInt32Ty();
      case Type::I64: return ir.getInt64Ty();
      case Type::F32: return ir.getFloatTy();
      case Type::F64: return ir.getDoubleTy();
      case Type::V128: return llvm::FixedVectorType::get(ir.getInt8Ty(), 16);
      case Type::Ptr: return ir.getPtrTy();
    }
    return ir.getInt32Ty();
  }

  Type ct(llvm::Type* t) const {
    if (t->isIntegerTy()) return int_type(t->getIntegerBitWidth());
    if (t->isFloatTy()) return Type::F32;
    if (t->isDoubleTy()) return Type::F64;
    if (t->isPointerTy()) return Type::Ptr;
    return Type::V128;
  }

  llvm::Value* addr(llvm::Value* ptr, int32_t offset) {
    if (offset == 0) return ptr;
    return ir.CreateGEP(ir.getInt8Ty(), ptr, ir.getInt64(static_cast<int64_t>(offset)));
  }

  void emit_barrier() {
    auto* fty = llvm::FunctionType::get(ir.getVoidTy(), false);
    auto* asm_ = llvm::InlineAsm::get(fty, "", "~{memory}", /*hasSideEffects=*/true);
    ir.CreateCall(fty, asm_);
  }

  // A copy of the guest base the optimiser cannot see through; it touches no memory.
  void emit_back_edge() {
    if (!guest_base) {
      emit_barrier();
      return;
    }
    auto* slot = vars[guest_base->index];
    llvm::Value* base = ir.CreateLoad(slot->getAllocatedType(), slot);
    auto* fty = llvm::FunctionType::get(base->getType(), {base->getType()}, false);
    auto* asm_ = llvm::InlineAsm::get(fty, "", "=r,0", /*hasSideEffects=*/true);
    auto* copy = ir.CreateCall(fty, asm_, {base});
    copy->setMemoryEffects(llvm::MemoryEffects::none());
    copy->addFnAttr(llvm::Attribute::NoUnwind);
    ir.CreateStore(copy, slot);
  }

  bool is_back_edge(llvm::BasicBlock* to) {
    auto from = order.find(ir.GetInsertBlock());
    auto dest = order.find(to);
    return from != order.end() && dest != order.end() && dest->second <= from->second;
  }
};

FunctionBuilder::FunctionBuilder(Target& target, const std::string& name, const std::vector<int32_t>& register_offsets,
                                 bool returns_registers, const StackWords& stack)
    : impl_(std::make_unique<Impl>(target, name, register_offsets, returns_registers, stack)) {}
FunctionBuilder::~FunctionBuilder() = default;

Value FunctionBuilder::param(unsigned i) {
  return W(impl_->context_entry ? Impl::register_arg(impl_->fn, i) : impl_->fn->getArg(i));
}

unsigned FunctionBuilder::register_params() const {
  return impl_->context_entry ? Impl::register_words(impl_->fn) : 0;
}

Value FunctionBuilder::stack_word(unsigned k) { return param(register_params() + 1 + k); }

Value FunctionBuilder::memory_base_param() { return param(register_params() + 1 + stack_words(impl_->target.arch())); }

Block FunctionBuilder::entry_block() { return Block{impl_->entry}; }

Block FunctionBuilder::create_block(uint64_t order) {
  auto* bb = llvm::BasicBlock::Create(impl_->ctx, "", impl_->fn);
  impl_->order[bb] = order;
  return Block{bb};
}

void FunctionBuilder::switch_to_block(Block block) { impl_->ir.SetInsertPoint(B(block)); }

Block FunctionBuilder::current_block() const { return Block{impl_->ir.GetInsertBlock()}; }

bool FunctionBuilder::is_terminated() const {
  return impl_->ir.GetInsertBlock()->getTerminator() != nullptr;
}

Variable FunctionBuilder::declare_var(Type type) {
  llvm::IRBuilder<> at(impl_->entry, impl_->entry->begin());
  auto* slot = at.CreateAlloca(impl_->lt(type));
  impl_->vars.push_back(slot);
  return Variable{static_cast<uint32_t>(impl_->vars.size() - 1)};
}

void FunctionBuilder::def_var(Variable var, Value value) { impl_->ir.CreateStore(V(value), impl_->vars[var.index]); }

Value FunctionBuilder::use_var(Variable var) {
  auto* slot = impl_->vars[var.index];
  return W(impl_->ir.CreateLoad(slot->getAllocatedType(), slot));
}

Type FunctionBuilder::type_of(Value v) const { return impl_->ct(V(v)->getType()); }

Value FunctionBuilder::iconst(Type type, uint64_t value) {
  return W(llvm::ConstantInt::get(impl_->lt(type), value, false));
}
Value FunctionBuilder::poison(Type type) { return W(llvm::PoisonValue::get(impl_->lt(type))); }

Value FunctionBuilder::fconst(Type type, double value) { return W(llvm::ConstantFP::get(impl_->lt(type), value)); }

Value FunctionBuilder::add(Value a, Value b) { return W(impl_->ir.CreateAdd(V(a), V(b))); }
Value FunctionBuilder::sub(Value a, Value b) { return W(impl_->ir.CreateSub(V(a), V(b))); }
Value FunctionBuilder::mul(Value a, Value b) { return W(impl_->ir.CreateMul(V(a), V(b))); }
Value FunctionBuilder::udiv(Value a, Value b) { return W(impl_->ir.CreateUDiv(V(a), V(b))); }
Value FunctionBuilder::sdiv(Value a, Value b) { return W(impl_->ir.CreateSDiv(V(a), V(b))); }
Value FunctionBuilder::urem(Value a, Value b) { return W(impl_->ir.CreateURem(V(a), V(b))); }
Value FunctionBuilder::srem(Value a, Value b) { return W(impl_->ir.CreateSRem(V(a), V(b))); }
Value FunctionBuilder::band(Value a, Value b) { return W(impl_->ir.CreateAnd(V(a), V(b))); }
Value FunctionBuilder::bor(Value a, Value b) { return W(impl_->ir.CreateOr(V(a), V(b))); }
Value FunctionBuilder::bxor(Value a, Value b) { return W(impl_->ir.CreateXor(V(a), V(b))); }
Value FunctionBuilder::bnot(Value a) { return W(impl_->ir.CreateNot(V(a))); }
Value FunctionBuilder::neg(Value a) { return W(impl_->ir.CreateNeg(V(a))); }
Value FunctionBuilder::shl(Value a, Value b) { return W(impl_->ir.CreateShl(V(a), V(b))); }
Value FunctionBuilder::lshr(Value a, Value b) { return W(impl_->ir.CreateLShr(V(a), V(b))); }
Value FunctionBuilder::ashr(Value a, Value b) { return W(impl_->ir.CreateAShr(V(a), V(b))); }

Value FunctionBuilder::icmp(IntCC cc, Value a, Value b) {
  using P = llvm::CmpInst::Predicate;
  static constexpr P preds[] = {P::ICMP_EQ,  P::ICMP_NE,  P::ICMP_ULT, P::ICMP_ULE, P::ICMP_UGT,
                                P::ICMP_UGE, P::ICMP_SLT, P::ICMP_SLE, P::ICMP_SGT, P::ICMP_SGE};
  return W(impl_->ir.CreateICmp(preds[static_cast<int>(cc)], V(a), V(b)));
}

Value FunctionBuilder::select(Value cond, Value a, Value b) { return W(impl_->ir.CreateSelect(V(cond), V(a), V(b))); }
Value FunctionBuilder::zext(Value v, Type type) { return W(impl_->ir.CreateZExt(V(v), impl_->lt(type))); }
Value FunctionBuilder::sext(Value v, Type type) { return W(impl_->ir.CreateSExt(V(v), impl_->lt(type))); }
Value FunctionBuilder::trunc(Value v, Type type) { return W(impl_->ir.CreateTrunc(V(v), impl_->lt(type))); }
Value FunctionBuilder::select_made_nan(Value made, Value nan, Value r) {
  auto* sel = impl_->ir.CreateSelect(V(made), V(nan), V(r));
  if (auto* inst = llvm::dyn_cast<llvm::Instruction>(sel)) {
    inst->setMetadata(kMadeNanKind, llvm::MDNode::get(impl_->ctx, {}));
  }
  return W(sel);
}

Value FunctionBuilder::freeze(Value v) { return W(impl_->ir.CreateFreeze(V(v))); }
Value FunctionBuilder::bitcast(Value v, Type type) { return W(impl_->ir.CreateBitCast(V(v), impl_->lt(type))); }

Value FunctionBuilder::popcount(Value v) {
  return W(impl_->ir.CreateUnaryIntrinsic(llvm::Intrinsic::ctpop, V(v)));
}
Value FunctionBuilder::ctlz(Value v) {
  return W(impl_->ir.CreateBinaryIntrinsic(llvm::Intrinsic::ctlz, V(v), impl_->ir.getFalse()));
}
Value FunctionBuilder::cttz(Value v) {
  return W(impl_->ir.CreateBinaryIntrinsic(llvm::Intrinsic::cttz, V(v), impl_->ir.getFalse()));
}
Value FunctionBuilder::bswap(Value v) { return W(impl_->ir.CreateUnaryIntrinsic(llvm::Intrinsic::bswap, V(v))); }
Value FunctionBuilder::fshl(Value hi, Value lo, Value n) {
  return W(impl_->ir.CreateIntrinsic(llvm::Intrinsic::fshl, {V(hi)->getType()}, {V(hi), V(lo), V(n)}));
}
Value FunctionBuilder::fshr(Value hi, Value lo, Value n) {
  return W(impl_->ir.CreateIntrinsic(llvm::Intrinsic::fshr, {V(hi)->getType()}, {V(hi), V(lo), V(n)}));
}

Value FunctionBuilder::fadd(Value a, Value b) { return W(impl_->ir.CreateFAdd(V(a), V(b))); }
Value FunctionBuilder::fsub(Value a, Value b) { return W(impl_->ir.CreateFSub(V(a), V(b))); }
Value FunctionBuilder::fmul(Value a, Value b) { return W(impl_->ir.CreateFMul(V(a), V(b))); }
Value FunctionBuilder::fdiv(Value a, Value b) { return W(impl_->ir.CreateFDiv(V(a), V(b))); }
Value FunctionBuilder::fneg(Value a) { return W(impl_->ir.CreateFNeg(V(a))); }
Value FunctionBuilder::fabs(Value a) { return W(impl_->ir.CreateUnaryIntrinsic(llvm::Intrinsic::fabs, V(a))); }
Value FunctionBuilder::fsqrt(Value a) { return W(impl_->ir.CreateUnaryIntrinsic(llvm::Intrinsic::sqrt, V(a))); }

Value FunctionBuilder::fcmp(FloatCC cc, Value a, Value b) {
  using P = llvm::CmpInst::Predicate;
  static constexpr P preds[] = {P::FCMP_OEQ, P::FCMP_ONE, P::FCMP_OLT, P::FCMP_OLE, P::FCMP_OGT,
                                P::FCMP_OGE, P::FCMP_ORD, P::FCMP_UNO, P::FCMP_UEQ, P::FCMP_UNE,
                                P::FCMP_ULT, P::FCMP_ULE, P::FCMP_UGT, P::FCMP_UGE};
  return W(impl_->ir.CreateFCmp(preds[static_cast<int>(cc)], V(a), V(b)));
}

Value FunctionBuilder::fpext(Value v, Type type) { return W(impl_->ir.CreateFPExt(V(v), impl_->lt(type))); }
Value FunctionBuilder::fptrunc(Value v, Type type) { return W(impl_->ir.CreateFPTrunc(V(v), impl_->lt(type))); }
Value FunctionBuilder::sitofp(Value v, Type type) { return W(impl_->ir.CreateSIToFP(V(v), impl_->lt(type))); }
Value FunctionBuilder::fptosi(Value v, Type type) { return W(impl_->ir.CreateFPToSI(V(v), impl_->lt(type))); }
Value FunctionBuilder::fptosi_sat(Value v, Type type) {
  auto* t = impl_->lt(type);
  return W(impl_->ir.CreateIntrinsic(llvm::Intrinsic::fptosi_sat, {t, V(v)->getType()}, {V(v)}));
}
Value FunctionBuilder::ffloor(Value a) { return W(impl_->ir.CreateUnaryIntrinsic(llvm::Intrinsic::floor, V(a))); }
Value FunctionBuilder::fceil(Value a) { return W(impl_->ir.CreateUnaryIntrinsic(llvm::Intrinsic::ceil, V(a))); }
Value FunctionBuilder::ftrunc(Value a) { return W(impl_->ir.CreateUnaryIntrinsic(llvm::Intrinsic::trunc, V(a))); }
Value FunctionBuilder::froundeven(Value a) {
  return W(impl_->ir.CreateUnaryIntrinsic(llvm::Intrinsic::roundeven, V(a)));
}

Value FunctionBuilder::extract_lane(Value container, Type lane, unsigned byte) {
  auto& ir = impl_->ir;
  const auto& dl = impl_->module->getDataLayout();
  llvm::Value* c = V(container);
  llvm::Type* lty = impl_->lt(lane);
  const uint64_t total = dl.getTypeSizeInBits(c->getType()), bits = dl.getTypeSizeInBits(lty);
  if (bits == total) return W(ir.CreateBitCast(c, lty));
  auto* vty = llvm::FixedVectorType::get(lty, static_cast<unsigned>(total / bits));
  return W(ir.CreateExtractElement(ir.CreateBitCast(c, vty), ir.getInt32(static_cast<uint32_t>(byte * 8 / bits))));
}

Value FunctionBuilder::insert_lane(Value container, Value lane, unsigned byte) {
  auto& ir = impl_->ir;
  const auto& dl = impl_->module->getDataLayout();
  llvm::Value* c = V(container);
  llvm::Value* v = V(lane);
  const uint64_t total = dl.getTypeSizeInBits(c->getType()), bits = dl.getTypeSizeInBits(v->getType());
  if (bits == total) return W(ir.CreateBitCast(v, c->getType()));
  auto* vty = llvm::FixedVectorType::get(v->getType(), static_cast<unsigned>(total / bits));
  llvm::Value* lanes = ir.CreateBitCast(c, vty);
  lanes = ir.CreateInsertElement(lanes, v, ir.getInt32(static_cast<uint32_t>(byte * 8 / bits)));
  return W(ir.CreateBitCast(lanes, c->getType()));
}

Value FunctionBuilder::load(Type type, Value ptr, MemFlags flags, int32_t offset) {
  auto* t = impl_->lt(type);
  auto* p = impl_->addr(V(ptr), offset);
  llvm::Align align = flags == MemFlags::Guest ? llvm::Align(1) : impl_->module->getDataLayout().getABITypeAlign(t);
  auto* load = impl_->ir.CreateAlignedLoad(t, p, align);
  impl_->mark(load, flags);
  return W(load);
}

Value FunctionBuilder::load_below(Type type, Value ptr, MemFlags flags, uint64_t bound, int32_t offset) {
  Value v = load(type, ptr, flags, offset);
  auto* load = llvm::cast<llvm::LoadInst>(V(v));
  const unsigned bits = load->getType()->getIntegerBitWidth();
  llvm::MDBuilder md(impl_->ctx);
  load->setMetadata(llvm::LLVMContext::MD_range, md.createRange(llvm::APInt(bits, 0), llvm::APInt(bits, bound)));
  return v;
}

Value FunctionBuilder::load_at_entry(Type type, Value ptr, MemFlags flags, int32_t offset) {
  const llvm::IRBuilderBase::InsertPointGuard keep(impl_->ir);
  if (auto* end = impl_->entry->getTerminator()) {
    impl_->ir.SetInsertPoint(end);
  } else {
    impl_->ir.SetInsertPoint(impl_->entry);
  }
  return load(type, ptr, flags, offset);
}

void FunctionBuilder::store(Value value, Value ptr, MemFlags flags, int32_t offset) {
  auto* v = V(value);
  auto* p = impl_->addr(V(ptr), offset);
  llvm::Align align =
      flags == MemFlags::Guest ? llvm::Align(1) : impl_->module->getDataLayout().getABITypeAlign(v->getType());
  impl_->mark(impl_->ir.CreateAlignedStore(v, p, align), flags);
}

void FunctionBuilder::memory_holds_at_entry(Value value, Value ptr) {
  const llvm::IRBuilderBase::InsertPointGuard keep(impl_->ir);
  if (auto* end = impl_->entry->getTerminator()) {
    impl_->ir.SetInsertPoint(end);
  } else {
    impl_->ir.SetInsertPoint(impl_->entry);
  }
  auto* store = impl_->ir.CreateAlignedStore(V(value), V(ptr), llvm::Align(1));
  impl_->mark(store, MemFlags::Guest);
  store->setMetadata(kHoldsKind, llvm::MDNode::get(impl_->ctx, {}));
}

Value FunctionBuilder::is_null(Value ptr) { return W(impl_->ir.CreateIsNull(V(ptr))); }
Value FunctionBuilder::ptr_add(Value ptr, Value offset_i64) {
  // Never inbounds: guest addresses wrap freely inside the 4 GiB arena.
  return W(impl_->ir.CreateGEP(impl_->ir.getInt8Ty(), V(ptr), V(offset_i64)));
}

void FunctionBuilder::jump(Block target) {
  if (impl_->is_back_edge(B(target))) impl_->emit_back_edge();
  impl_->ir.CreateBr(B(target));
}

void FunctionBuilder::brif(Value cond, Block then_block, Block else_block, Rare rare) {
  if (impl_->is_back_edge(B(then_block)) || impl_->is_back_edge(B(else_block))) impl_->emit_back_edge();
  llvm::MDNode* weights = nullptr;
  if (rare != Rare::Neither) {
    llvm::MDBuilder md(impl_->ir.getContext());
    weights = rare == Rare::Then ? md.createUnlikelyBranchWeights() : md.createLikelyBranchWeights();
  }
  impl_->ir.CreateCondBr(V(cond), B(then_block), B(else_block), weights);
}

void FunctionBuilder::ret() {
  auto& impl = *impl_;
  llvm::Type* type = impl.fn->getReturnType();
  if (type->isVoidTy()) {
    impl.ir.CreateRetVoid();
    return;
  }
  // After a tail call of the same prototype, what it returns; else the context holds them.
  auto* block = impl.ir.GetInsertBlock();
  if (!block->empty()) {
    auto* call = llvm::dyn_cast<llvm::CallInst>(&block->back());
    if (call && call->isMustTailCall() && call->getType() == type) {
      impl.ir.CreateRet(call);
      return;
    }
  }
  impl.ir.CreateRet(impl.registers_from_context(Impl::register_arg(impl.fn, 0), type));
}

bool FunctionBuilder::returns_registers() const { return !impl_->fn->getReturnType()->isVoidTy(); }

void FunctionBuilder::ret_registers(const std::vector<Value>& values) {
  auto& impl = *impl_;
  llvm::Value* out = llvm::PoisonValue::get(impl.fn->getReturnType());
  for (size_t i = 0; i < values.size(); ++i) out = impl.ir.CreateInsertValue(out, V(values[i]), {static_cast<unsigned>(i)});
  impl.ir.CreateRet(out);
}

Value FunctionBuilder::returned_register(Value call, unsigned index) {
  return W(impl_->ir.CreateExtractValue(V(call), {index}));
}

void FunctionBuilder::switch_(Value index, Block default_block, const std::vector<std::pair<uint64_t, Block>>& cases) {
  bool back = false;
  for (const auto& [value, block] : cases) back |= impl_->is_back_edge(B(block));
  if (back) impl_->emit_back_edge();
  auto* index_value = V(index);
  auto* sw = impl_->ir.CreateSwitch(index_value, B(default_block), static_cast<unsigned>(cases.size()));
  auto* ity = llvm::cast<llvm::IntegerType>(index_value->getType());
  for (const auto& [value, block] : cases) sw->addCase(llvm::ConstantInt::get(ity, value), B(block));
}

SigRef FunctionBuilder::import_signature(const std::vector<Type>& params) {
  std::vector<llvm::Type*> types;
  for (Type p : params) types.push_back(impl_->lt(p));
  impl_->sigs.push_back({llvm::FunctionType::get(impl_->ir.getVoidTy(), types, false), llvm::CallingConv::C});
  return SigRef{static_cast<uint32_t>(impl_->sigs.size() - 1)};
}

SigRef FunctionBuilder::service_signature(const std::vector<Type>& params) {
  SigRef sig = import_signature(params);
  if (impl_->target.arch() == Arch::X86_64) impl_->sigs[sig.index].convention = llvm::CallingConv::Win64;
  return sig;
}

FuncRef FunctionBuilder::import_function(uint32_t va, SigRef sig, bool colocated) {
  auto callee = impl_->module->getOrInsertFunction(guest_symbol_name(va), impl_->sigs[sig.index].type);
  auto* f = llvm::cast<llvm::Function>(callee.getCallee());
  f->setDSOLocal(colocated);
  Impl::add_attributes(f);
  return FuncRef{f};
}

FuncRef FunctionBuilder::import_register_entry(uint32_t va, bool returns_registers) {
  auto callee = impl_->module->getOrInsertFunction(guest_symbol_name(va, true), impl_->register_type(returns_registers));
  auto* f = llvm::cast<llvm::Function>(callee.getCallee());
  f->setCallingConv(impl_->register_convention(returns_registers));
  f->setDSOLocal(true);
  Impl::add_attributes(f);
  return FuncRef{f};
}

Value FunctionBuilder::call(FuncRef fn, const std::vector<Value>& args, bool tail) {
  auto* f = static_cast<llvm::Function*>(fn.impl);
  std::vector<llvm::Value*> a;
  for (Value v : args) a.push_back(V(v));
  llvm::CallInst* c;
  if (Impl::is_register_entry(f)) {
    std::rotate(a.begin(), a.begin() + 1, a.begin() + 1 + Impl::register_words(f));
    c = impl_->call_register_entry(f, a);
  } else {
    c = impl_->ir.CreateCall(f->getFunctionType(), f, a);
    c->setCallingConv(f->getCallingConv());
  }
  // musttail needs the caller's own prototype and convention.
  if (tail && f->getFunctionType() == impl_->fn->getFunctionType() && f->getCallingConv() == impl_->fn->getCallingConv()) {
    c->setTailCallKind(llvm::CallInst::TCK_MustTail);
  }
  return W(c);
}

void FunctionBuilder::call_indirect(SigRef sig, Value fn_ptr, const std::vector<Value>& args, bool tail) {
  std::vector<llvm::Value*> a;
  for (Value v : args) a.push_back(V(v));
  auto* c = impl_->ir.CreateCall(impl_->sigs[sig.index].type, V(fn_ptr), a);
  c->setCallingConv(impl_->sigs[sig.index].convention);
  if (tail) c->setTailCallKind(llvm::CallInst::TCK_Tail);
}

SigRef FunctionBuilder::host_signature(Type result, const std::vector<Type>& params) {
  std::vector<llvm::Type*> types;
  for (Type p : params) types.push_back(impl_->lt(p));
  impl_->sigs.push_back({llvm::FunctionType::get(impl_->lt(result), types, false), llvm::CallingConv::C});
  return SigRef{static_cast<uint32_t>(impl_->sigs.size() - 1)};
}

Value FunctionBuilder::call_host(SigRef sig, Value fn_ptr, const std::vector<Value>& args, bool on_args) {
  std::vector<llvm::Value*> a;
  for (Value v : args) a.push_back(V(v));
  auto* c = impl_->ir.CreateCall(impl_->sigs[sig.index].type, V(fn_ptr), a);
  // errno, which the host library may set, is no memory of ours.
  c->setMemoryEffects(on_args ? llvm::MemoryEffects::inaccessibleOrArgMemOnly()
                              : llvm::MemoryEffects::inaccessibleMemOnly());
  c->setDoesNotThrow();
  return W(c);
}

void FunctionBuilder::barrier() { impl_->emit_barrier(); }

void FunctionBuilder::set_guest_base(Variable var) { impl_->guest_base = var; }

size_t FunctionBuilder::instruction_count() const { return impl_->fn->getInstructionCount(); }

std::string FunctionBuilder::ir_text() const {
  std::string s;
  llvm::raw_string_ostream os(s);
  impl_->module->print(os, nullptr);
  return os.str();
}

namespace {

struct BlobSection {
  llvm::object::SectionRef section;
  uint64_t base = 0;
};

bool is_guest_symbol(llvm::StringRef name, uint32_t& va, bool& body) {
  body = name.consume_back("_r");
  if (!name.starts_with("guest_") || name.size() != 14) return false;
  uint64_t v = 0;
  if (name.drop_front(6).getAsInteger(16, v)) return false;
  va = static_cast<uint32_t>(v);
  return true;
}

std::string hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

void put32(std::vector<uint8_t>& code, uint64_t at, uint32_t v) { std::memcpy(&code[at], &v, 4); }
uint32_t get32(const std::vector<uint8_t>& code, uint64_t at) {
  uint32_t v;
  std::memcpy(&v, &code[at], 4);
  return v;
}

// Lays the allocated sections of one object file out as one blob and resolves every
// relocation inside it; calls to guest functions are handed back as relocations.
// `body`, when not empty, names the register entry, whose offset the blob reports; the context
// entry `entry` must then open the code.
Result<CompiledCode, std::string> extract_blob(llvm::StringRef object_bytes, Arch arch, const std::string& entry,
                                               const std::string& body) {
  auto obj_or = llvm::object::ObjectFile::createObjectFile(llvm::MemoryBufferRef(object_bytes, "guest"));
  if (!obj_or) return err("cannot read the emitted object: " + to_string(obj_or.takeError()));
  auto* elf = llvm::dyn_cast<llvm::object::ELFObjectFileBase>(obj_or->get());
  if (!elf) return err(std::string("emitted object is not ELF"));

  std::map<uint64_t, BlobSection> placed;  // section index -> placement
  CompiledCode out;
  // .text first, at offset 0.
  for (const auto& sec : elf->sections()) {
    auto name = sec.getName();
    if (name && *name == ".text") {
      auto contents = sec.getContents();
      if (!contents) return err("cannot read .text: " + to_string(contents.takeError()));
      out.code.assign(contents->begin(), contents->end());
      out.align = static_cast<uint32_t>(std::max<uint64_t>(16, sec.getAlignment().value()));
      placed[sec.getIndex()] = {sec, 0};
    }
  }
  for (const auto& sec : elf->sections()) {
    llvm::object::ELFSectionRef esec(sec);
    auto name_or = sec.getName();
    std::string name = name_or ? name_or->str() : std::string("?");
    if (name == ".text" || !(esec.getFlags() & llvm::ELF::SHF_ALLOC) || sec.getSize() == 0) continue;
    if (name == ".eh_frame") continue;  // unwind tables are never used
    if (esec.getFlags() & llvm::ELF::SHF_WRITE) return err("writable section " + name + " in compiled code");
    if (esec.getFlags() & llvm::ELF::SHF_EXECINSTR) return err("extra executable section " + name);
    if (esec.getType() == llvm::ELF::SHT_NOBITS) return err("uninitialised section " + name);
    uint64_t align = sec.getAlignment().value();
    if (align > 16) return err("section " + name + " aligned to " + std::to_string(align));
    auto contents = sec.getContents();
    if (!contents) return err("cannot read " + name + ": " + to_string(contents.takeError()));
    uint64_t base = (out.code.size() + align - 1) / align * align;
    out.code.resize(base, 0);
    out.code.insert(out.code.end(), contents->begin(), contents->end());
    placed[sec.getIndex()] = {sec, base};
  }

  if (!body.empty()) {
    bool entry_first = false, body_found = false;
    for (const auto& sym : elf->symbols()) {
      auto sym_name = sym.getName();
      auto value = sym.getValue();
      if (!sym_name || !value) continue;
      if (*sym_name == entry) entry_first = *value == 0;
      if (*sym_name == body && *value > 0 && *value < out.code.size()) {
        out.body = static_cast<uint32_t>(*value);
        body_found = true;
      }
    }
    if (!entry_first || !body_found) return err("the context entry does not open the code or the register entry is missing");
  }

  for (const auto& rsec : elf->sections()) {
    auto target_or = rsec.getRelocatedSection();
    if (!target_or) return err("bad relocation section: " + to_string(target_or.takeError()));
    if (*target_or == elf->section_end()) continue;
    auto where = placed.find((*target_or)->getIndex());
    if (where == placed.end()) {
      auto tname = (*target_or)->getName();
      if (tname && *tname == ".eh_frame") continue;
      if (!((llvm::object::ELFSectionRef(**target_or).getFlags()) & llvm::ELF::SHF_ALLOC)) continue;
      return err(std::string("relocations against an unplaced section"));
    }
    const uint64_t sec_base = where->second.base;
    for (const auto& rel : rsec.relocations()) {
      llvm::object::ELFRelocationRef erel(rel);
      auto addend_or = erel.getAddend();
      int64_t addend = addend_or ? *addend_or : 0;
      uint64_t type = rel.getType();
      uint64_t site = sec_base + rel.getOffset();
      auto sym = rel.getSymbol();
      if (sym == elf->symbol_end()) return err("relocation without a symbol at " + hex(site));
      auto sym_name_or = sym->getName();
      std::string sym_name = sym_name_or ? sym_name_or->str() : std::string();
      auto sym_sec_or = sym->getSection();
      if (!sym_sec_or) return err("bad symbol section: " + to_string(sym_sec_or.takeError()));
      bool undefined = *sym_sec_or == elf->section_end();
      if (site + 4 > out.code.size()) return err("relocation outside the code at " + hex(site));

      if (undefined) {
        uint32_t va = 0;
        bool body = false;
        if (!is_guest_symbol(sym_name, va, body)) return err("unexpected library call to " + sym_name);
        if (sec_base != 0 || rel.getOffset() >= where->second.section.getSize()) {
          return err("guest call reference outside code: " + sym_name);
        }
        Reloc r;
        r.offset = static_cast<uint32_t>(site);
        r.addend = static_cast<int32_t>(addend);
        r.target = va;
        r.to_body = body;
        if (arch == Arch::X86_64 &&
            (type == llvm::ELF::R_X86_64_PLT32 || type == llvm::ELF::R_X86_64_PC32)) {
          r.kind = RelocKind::X86Rel32;
        } else if (arch == Arch::AArch64 &&
                   (type == llvm::ELF::R_AARCH64_CALL26 || type == llvm::ELF::R_AARCH64_JUMP26)) {
          r.kind = RelocKind::AArch64Imm26;
        } else {
          return err("unsupported relocation type " + std::to_string(type) + " to " + sym_name);
        }
        out.relocs.push_back(r);
        continue;
      }

      auto sym_place = placed.find((*sym_sec_or)->getIndex());
      if (sym_place == placed.end()) return err("reference to an unplaced section from " + hex(site));
      auto sym_value = sym->getValue();
      if (!sym_value) return err("bad symbol value: " + to_string(sym_value.takeError()));
      const int64_t S = static_cast<int64_t>(sym_place->second.base + *sym_value);
      const int64_t P = static_cast<int64_t>(site);
      const int64_t value = S + addend - P;
      auto fits = [](int64_t v, unsigned bits) { return v >= -(int64_t(1) << (bits - 1)) && v < (int64_t(1) << (bits - 1)); };
      if (arch == Arch::X86_64 && (type == llvm::ELF::R_X86_64_PC32 || type == llvm::ELF::R_X86_64_PLT32)) {
        if (!fits(value, 32)) return err("PC32 out of range at " + hex(site));
        put32(out.code, site, static_cast<uint32_t>(value));
      } else if (arch == Arch::AArch64 && type == llvm::ELF::R_AARCH64_PREL32) {
        if (!fits(value, 32)) return err("PREL32 out of range at " + hex(site));
        put32(out.code, site, static_cast<uint32_t>(value));
      } else if (arch == Arch::AArch64 && type == llvm::ELF::R_AARCH64_ADR_PREL_LO21) {
        if (!fits(value, 21)) return err("ADR out of range at " + hex(site));
        uint32_t insn = get32(out.code, site);
        uint32_t imm = static_cast<uint32_t>(value) & 0x1FFFFF;
        insn = (insn & ~((3u << 29) | (0x7FFFFu << 5))) | ((imm & 3) << 29) | ((imm >> 2) << 5);
        put32(out.code, site, insn);
      } else if (arch == Arch::AArch64 && type == llvm::ELF::R_AARCH64_LD_PREL_LO19) {
        if ((value & 3) || !fits(value, 21)) return err("literal load out of range at " + hex(site));
        uint32_t insn = get32(out.code, site);
        insn = (insn & ~(0x7FFFFu << 5)) | ((static_cast<uint32_t>(value >> 2) & 0x7FFFF) << 5);
        put32(out.code, site, insn);
      } else if (arch == Arch::AArch64 &&
                 (type == llvm::ELF::R_AARCH64_CALL26 || type == llvm::ELF::R_AARCH64_JUMP26)) {
        if ((value & 3) || !fits(value, 28)) return err("branch out of range at " + hex(site));
        uint32_t insn = get32(out.code, site);
        insn = (insn & 0xFC000000u) | (static_cast<uint32_t>(value >> 2) & 0x03FFFFFFu);
        put32(out.code, site, insn);
      } else {
        return err("unsupported relocation type " + std::to_string(type) + " at " + hex(site));
      }
    }
  }
  return out;
}

}  // namespace

Result<Unit, std::string> FunctionBuilder::compile(CompileContext& cctx) {
  cctx.clear();
  auto& impl = *impl_;
  if (impl.compiled) return err(std::string("function already compiled"));
  impl.compiled = true;
  // Blocks the lifter left open cannot happen in correct use; close them so the verifier speaks.
  for (auto& bb : *impl.fn) {
    if (!bb.getTerminator()) {
      llvm::IRBuilder<> b(&bb);
      b.CreateUnreachable();
    }
  }
  std::string verify_errors;
  llvm::raw_string_ostream vos(verify_errors);
  if (llvm::verifyModule(*impl.module, &vos)) return err("invalid IR: " + vos.str());
  if (cctx.keep_ir) cctx.ir = ir_text();
  if (cctx.verify_only) return Unit{};

  auto& pipeline = impl.target.impl().pipeline();
  auto result = pipeline.run(*impl.module);
  if (!result) return err(result.error());
  const bool registers = impl.context_entry != nullptr;
  auto blob = extract_blob(llvm::StringRef(pipeline.object.data(), pipeline.object.size()), impl.target.arch(),
                           registers ? impl.context_entry->getName().str() : std::string(),
                           registers ? impl.fn->getName().str() : std::string());
  if (!blob) return err(blob.error());
  cctx.last = std::move(blob.value());
  return Unit{};
}

}  // namespace kavrin::cg
