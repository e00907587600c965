// Instructions with nothing to compute (NOP, PAUSE, fences, cache hints) and those only the
// runtime can answer (CPUID, RDTSC).
#include "recomp/lifter/mod.h"

namespace kavrin {

namespace {

bool lift_runtime_query(FunctionLifter& l, const Instruction&, ServiceSlot slot) {
  call_service(l, slot);
  return true;
}

const LiftRow kRows[] = {
    {ZYDIS_MNEMONIC_NOP, bind<lift_nothing>},
    {ZYDIS_MNEMONIC_PAUSE, bind<lift_nothing>},
    {ZYDIS_MNEMONIC_FNOP, bind<lift_nothing>},
    {ZYDIS_MNEMONIC_LFENCE, bind<lift_nothing>},
    {ZYDIS_MNEMONIC_MFENCE, bind<lift_nothing>},
    {ZYDIS_MNEMONIC_SFENCE, bind<lift_nothing>},
    {ZYDIS_MNEMONIC_CLFLUSH, bind<lift_nothing>},
    {ZYDIS_MNEMONIC_PREFETCHNTA, bind<lift_nothing>},
    {ZYDIS_MNEMONIC_PREFETCHT0, bind<lift_nothing>},
    {ZYDIS_MNEMONIC_PREFETCHT1, bind<lift_nothing>},
    {ZYDIS_MNEMONIC_PREFETCHT2, bind<lift_nothing>},
    {ZYDIS_MNEMONIC_PREFETCHW, bind<lift_nothing>},
    {ZYDIS_MNEMONIC_PREFETCHWT1, bind<lift_nothing>},
    {ZYDIS_MNEMONIC_CPUID, bind<lift_runtime_query, ServiceSlot::Cpuid>},
    {ZYDIS_MNEMONIC_RDTSC, bind<lift_runtime_query, ServiceSlot::Rdtsc>},
};

}  // namespace

// Nothing to emit: caches, hints and waits are not observable to the guest.
bool lift_nothing(FunctionLifter&, const Instruction&) { return true; }

std::span<const LiftRow> misc_rows() { return kRows; }

}  // namespace kavrin
