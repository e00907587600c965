// "binkw32.dll": the movie API by its decorated names.
#include "runtime/win32/program.h"
#include "runtime/win32/binkw32.h"
#include "runtime/win32/table.h"

namespace kavrin::win32 {

namespace {

using namespace kavrin::bink;

// Binds each decorated export name to its typed handler, or to a stub that takes two arguments,
// and registers the rows under the DLL's name. The number after @ is the argument size in bytes,
// so the seven 32-bit arguments of BinkCopyToBuffer make 28.
constexpr Row kBinkw32[] = {
    stdcall<BinkOpen>("_BinkOpen@8"),
    stdcall<BinkClose>("_BinkClose@4"),
    stdcall<BinkDoFrame>("_BinkDoFrame@4"),
    stdcall<BinkNextFrame>("_BinkNextFrame@4"),
    stdcall<BinkWait>("_BinkWait@4"),
    stdcall<BinkPause>("_BinkPause@8"),
    stdcall<BinkSetSoundOnOff>("_BinkSetSoundOnOff@8"),
    stdcall<BinkSetSoundTrack>("_BinkSetSoundTrack@8"),
    stdcall<BinkOpenDirectSound>("_BinkOpenDirectSound@4"),
    stdcall<BinkCopyToBuffer>("_BinkCopyToBuffer@28"),
    stub("_BinkSetSoundSystem@8", stub_ret1_2args),
};
// Adding or removing a row means changing this count too.
static_assert(std::size(kBinkw32) == 11);

}  // namespace

std::span<const Row> binkw32_table() { return kBinkw32; }

}  // namespace kavrin::win32

namespace kavrin {

void register_bink_handlers(ImportRegistry& registry) {
  win32::register_table(registry, "binkw32.dll", win32::binkw32_table());
}

}  // namespace kavrin
