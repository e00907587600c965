// The contract between compiled guest code and the runtime: the per-thread register record,
// the service table and the exit reasons. Offsets are baked into every AOT image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrin {

struct ServiceTable;

// The table a context starts with: no entries, so every run-time target goes through call_va.
inline constexpr uint64_t kNoCallEntries[1] = {0};

struct alignas(16) GuestContext {
  uint64_t memory_base = 0;  // host address of guest address 0
  ServiceTable* services = nullptr;
  uint32_t gpr[8] = {};  // EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI
  uint32_t eip = 0;
  uint32_t fs_base = 0;
  uint32_t gs_base = 0;
  uint32_t eflags = 0x2;
  uint32_t flag_kind = 0;
  uint32_t flag_size = 0;
  uint32_t flag_op1 = 0;
  uint32_t flag_op2 = 0;
  uint32_t flag_result = 0;
  uint32_t exit_reason = 0;
  uint32_t exit_detail = 0;
  uint32_t mxcsr = 0x1F80;
  // Compiled entries by guest address, for calls whose target is known only at run time: entry
  // [va - call_first] when below call_count, else entry [call_count]; 0 means call_va decides.
  uint32_t call_first = 0;
  uint32_t call_count = 0;
  double x87_regs[8] = {};
  // Always 0..7: generated code loads it as such and stores it back only when it moved.
  uint32_t x87_top = 0;
  uint16_t x87_fcw = 0x027F;
  uint16_t x87_fsw = 0;
  uint16_t x87_ftw = 0xFFFF;
  uint8_t reserved1[6] = {};
  uint64_t mmx[8] = {};
  const uint64_t* call_entries = kNoCallEntries;
  alignas(16) uint8_t xmm[8][16] = {};
};

enum GprIndex : uint32_t { kEax = 0, kEcx, kEdx, kEbx, kEsp, kEbp, kEsi, kEdi };

namespace ctx_offset {
inline constexpr uint32_t kMemoryBase = 0;
inline constexpr uint32_t kServices = 8;
inline constexpr uint32_t kGpr = 16;
inline constexpr uint32_t kEip = 48;
inline constexpr uint32_t kFsBase = 52;
inline constexpr uint32_t kGsBase = 56;
inline constexpr uint32_t kEflags = 60;
inline constexpr uint32_t kFlagKind = 64;
inline constexpr uint32_t kFlagSize = 68;
inline constexpr uint32_t kFlagOp1 = 72;
inline constexpr uint32_t kFlagOp2 = 76;
inline constexpr uint32_t kFlagResult = 80;
inline constexpr uint32_t kExitReason = 84;
inline constexpr uint32_t kExitDetail = 88;
inline constexpr uint32_t kMxcsr = 92;
inline constexpr uint32_t kCallFirst = 96;
inline constexpr uint32_t kCallCount = 100;
inline constexpr uint32_t kX87Regs = 104;
inline constexpr uint32_t kX87Top = 168;
inline constexpr uint32_t kX87Fcw = 172;
inline constexpr uint32_t kX87Fsw = 174;
inline constexpr uint32_t kX87Ftw = 176;
inline constexpr uint32_t kMmx = 184;
inline constexpr uint32_t kCallEntries = 248;
inline constexpr uint32_t kXmm = 256;
inline constexpr uint32_t kSize = 384;
}  // namespace ctx_offset

static_assert(sizeof(GuestContext) == ctx_offset::kSize);
static_assert(alignof(GuestContext) == 16);
static_assert(offsetof(GuestContext, memory_base) == ctx_offset::kMemoryBase);
static_assert(offsetof(GuestContext, services) == ctx_offset::kServices);
static_assert(offsetof(GuestContext, gpr) == ctx_offset::kGpr);
static_assert(offsetof(GuestContext, eip) == ctx_offset::kEip);
static_assert(offsetof(GuestContext, fs_base) == ctx_offset::kFsBase);
static_assert(offsetof(GuestContext, gs_base) == ctx_offset::kGsBase);
static_assert(offsetof(GuestContext, eflags) == ctx_offset::kEflags);
static_assert(offsetof(GuestContext, flag_kind) == ctx_offset::kFlagKind);
static_assert(offsetof(GuestContext, flag_size) == ctx_offset::kFlagSize);
static_assert(offsetof(GuestContext, flag_op1) == ctx_offset::kFlagOp1);
static_assert(offsetof(GuestContext, flag_op2) == ctx_offset::kFlagOp2);
static_assert(offsetof(GuestContext, flag_result) == ctx_offset::kFlagResult);
static_assert(offsetof(GuestContext, exit_reason) == ctx_offset::kExitReason);
static_assert(offsetof(GuestContext, exit_detail) == ctx_offset::kExitDetail);
static_assert(offsetof(GuestContext, mxcsr) == ctx_offset::kMxcsr);
static_assert(offsetof(GuestContext, call_first) == ctx_offset::kCallFirst);
static_assert(offsetof(GuestContext, call_count) == ctx_offset::kCallCount);
static_assert(offsetof(GuestContext, x87_regs) == ctx_offset::kX87Regs);
static_assert(offsetof(GuestContext, x87_top) == ctx_offset::kX87Top);
static_assert(offsetof(GuestContext, x87_fcw) == ctx_offset::kX87Fcw);
static_assert(offsetof(GuestContext, x87_fsw) == ctx_offset::kX87Fsw);
static_assert(offsetof(GuestContext, x87_ftw) == ctx_offset::kX87Ftw);
static_assert(offsetof(GuestContext, reserved1) == 178);
static_assert(offsetof(GuestContext, mmx) == ctx_offset::kMmx);
static_assert(offsetof(GuestContext, call_entries) == ctx_offset::kCallEntries);
static_assert(offsetof(GuestContext, xmm) == ctx_offset::kXmm);

enum class ExitReason : uint32_t {
  Running = 0,
  Returned = 1,
  Halt = 2,
  UnmappedTarget = 3,
  UnsupportedInstruction = 4,
  HostTrap = 5,
  GuestException = 6,
  Longjmp = 7,
};

// Stops the guest thread: generated code returns to the runtime at its next check of the reason.
inline void stop_thread(GuestContext& ctx, ExitReason reason, uint32_t detail) {
  ctx.exit_reason = static_cast<uint32_t>(reason);
  ctx.exit_detail = detail;
}

// Operations of the x87_op service.
enum class X87Op : uint32_t {
  Fsin = 1,
  Fcos = 2,
  Fsincos = 3,
  Fptan = 4,
  Fpatan = 5,
  F2xm1 = 6,
  Fyl2x = 7,
  Fyl2xp1 = 8,
  Fscale = 9,
  Fprem = 10,
  Fprem1 = 11,
  Frndint = 12,
};

// Slot numbers; the byte offset of a slot is 8 x slot.
enum class ServiceSlot : uint32_t {
  ThreadState = 0,
  CallVa = 1,
  CallImport = 2,
  CallCom = 3,
  MaterializeFlags = 4,
  X87Op = 5,
  Cpuid = 6,
  Rdtsc = 7,
  UnsupportedInstruction = 8,
  ServiceNop = 9,
  RepMovs = 10,
  RepStos = 11,
  ImportRows = 12,
  InlineImports = 13,
};

// The runtime's services and import-row entries keep XMM6-15 for generated code on x86-64 (the
// Microsoft convention there): a compiled function calling one on a rare path then need not save
// the vector registers its own callers keep on every call.
#if defined(__x86_64__)
#define KAVRIN_SERVICE_ABI __attribute__((ms_abi))
#else
#define KAVRIN_SERVICE_ABI
#endif

using CompiledFn = void (*)(GuestContext*);
// call_va takes a compiled function's place in run-time calls: the context entries' convention.
using CallVaFn = void (*)(GuestContext*, uint32_t);
using Service0 = void(KAVRIN_SERVICE_ABI*)(GuestContext*);
using Service1 = void(KAVRIN_SERVICE_ABI*)(GuestContext*, uint32_t);
using Service2 = void(KAVRIN_SERVICE_ABI*)(GuestContext*, uint32_t, uint32_t);

// One row per import bound at load, by import index: generated code calls `call` with the index
// for a call or jump through that import's address-table slot. The runtime fills the rows when it
// maps the image: a handler that needs no frame gets an entry of its own, every other row
// call_import. `data` is the runtime's.
struct ImportRow {
  Service1 call = nullptr;
  const void* data = nullptr;
};
inline constexpr uint32_t kImportRowSize = 16;
static_assert(sizeof(ImportRow) == kImportRowSize);

struct GuestThreadState;

// What generated code reads to finish an import's common case in line, without the row call
// (slot 13; none: every call goes through its row). The row's data, when not null, is the
// import's last-import label, which the in-line path stores as the row's entry would.
struct InlineImportData {
  const uint64_t* committed = nullptr;  // the arena's committed pages, a bit per 4 KiB page
  const void* volatile* last_import = nullptr;  // the fault report's last-import cell
  const uint8_t* stopping = nullptr;  // non-zero: the row call decides (the process is ending)
  // The same pages, a byte each: bit 0 committed, bit 1 writable too (so 0, 1 or 3).
  const uint8_t* committed_pages = nullptr;
  // The C runtime's math as the handlers compute it (NaN results as x86 gives them), by InlineMath1
  // and InlineMath2: plain host functions that read and write no state.
  double (*math1[9])(double) = {};
  double (*math2[3])(double, double) = {};
  // The host's own, for the C runtime's block moves and fills on pages already checked.
  void* (*memmove)(void*, const void*, size_t) = nullptr;
  void* (*memset)(void*, int, size_t) = nullptr;
};
inline constexpr uint32_t kInlineCommitted = 0;
inline constexpr uint32_t kInlineLastImport = 8;
inline constexpr uint32_t kInlineStopping = 16;
inline constexpr uint32_t kInlineCommittedPages = 24;
inline constexpr uint32_t kInlineMath1 = 32;
inline constexpr uint32_t kInlineMath2 = kInlineMath1 + 9 * 8;
inline constexpr uint32_t kInlineMemmove = kInlineMath2 + 3 * 8;
inline constexpr uint32_t kInlineMemset = kInlineMemmove + 8;
inline constexpr uint8_t kPageCommitted = 1;
inline constexpr uint8_t kPageWritable = 2;
enum class InlineMath1 : uint32_t { Sin, Cos, Tan, Asin, Acos, Atan, Exp, Log, Log10, Count };
enum class InlineMath2 : uint32_t { Atan2, Pow, Fmod, Count };

// Fourteen host words in fixed order; slots 0, 12 and 13 are data, the others are C functions.
struct ServiceTable {
  GuestThreadState* thread_state = nullptr;
  CallVaFn call_va = nullptr;
  Service1 call_import = nullptr;
  Service2 call_com = nullptr;
  Service0 materialize_flags = nullptr;
  Service1 x87_op = nullptr;
  Service0 cpuid = nullptr;
  Service0 rdtsc = nullptr;
  Service2 unsupported_instruction = nullptr;
  Service0 service_nop = nullptr;
  Service1 rep_movs = nullptr;
  Service1 rep_stos = nullptr;
  const ImportRow* import_rows = nullptr;
  const InlineImportData* inline_imports = nullptr;
};

static_assert(sizeof(ServiceTable) == 14 * 8);
static_assert(offsetof(ServiceTable, call_va) == 8 * static_cast<size_t>(ServiceSlot::CallVa));
static_assert(offsetof(ServiceTable, call_import) == 8 * static_cast<size_t>(ServiceSlot::CallImport));
static_assert(offsetof(ServiceTable, call_com) == 8 * static_cast<size_t>(ServiceSlot::CallCom));
static_assert(offsetof(ServiceTable, materialize_flags) ==
              8 * static_cast<size_t>(ServiceSlot::MaterializeFlags));
static_assert(offsetof(ServiceTable, x87_op) == 8 * static_cast<size_t>(ServiceSlot::X87Op));
static_assert(offsetof(ServiceTable, cpuid) == 8 * static_cast<size_t>(ServiceSlot::Cpuid));
static_assert(offsetof(ServiceTable, rdtsc) == 8 * static_cast<size_t>(ServiceSlot::Rdtsc));
static_assert(offsetof(ServiceTable, unsupported_instruction) ==
              8 * static_cast<size_t>(ServiceSlot::UnsupportedInstruction));
static_assert(offsetof(ServiceTable, service_nop) == 8 * static_cast<size_t>(ServiceSlot::ServiceNop));
static_assert(offsetof(ServiceTable, rep_movs) == 8 * static_cast<size_t>(ServiceSlot::RepMovs));
static_assert(offsetof(ServiceTable, rep_stos) == 8 * static_cast<size_t>(ServiceSlot::RepStos));
static_assert(offsetof(ServiceTable, import_rows) == 8 * static_cast<size_t>(ServiceSlot::ImportRows));
static_assert(offsetof(ServiceTable, inline_imports) == 8 * static_cast<size_t>(ServiceSlot::InlineImports));
static_assert(offsetof(InlineImportData, committed) == kInlineCommitted);
static_assert(offsetof(InlineImportData, last_import) == kInlineLastImport);
static_assert(offsetof(InlineImportData, stopping) == kInlineStopping);
static_assert(offsetof(InlineImportData, committed_pages) == kInlineCommittedPages);
static_assert(offsetof(InlineImportData, math1) == kInlineMath1);
static_assert(offsetof(InlineImportData, math2) == kInlineMath2);
static_assert(offsetof(InlineImportData, memmove) == kInlineMemmove);
static_assert(offsetof(InlineImportData, memset) == kInlineMemset);
static_assert(sizeof(InlineImportData::math1) == 8 * size_t(InlineMath1::Count));
static_assert(sizeof(InlineImportData::math2) == 8 * size_t(InlineMath2::Count));

}  // namespace kavrin
