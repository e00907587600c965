// "dsound.dll" and the methods behind the DirectSound guest vtables ("__dsound_com__").
#include "runtime/win32/program.h"
#include "runtime/win32/dsound.h"
#include "runtime/win32/table.h"

namespace kavrin::win32 {

namespace {

using namespace kavrin::dsound;

constexpr Row kDsoundMethods[] = {
    stdcall<QueryInterface>("QueryInterface"),
    stub("AddRef", stub_ret1_1arg),
    stub("Release", stub_ret0_1arg),
    stdcall<DSB_AddRef>("DSB_AddRef"),
    stdcall<DSB_Release>("DSB_Release"),
    stdcall<DS3DB_AddRef>("DS3DB_AddRef"),
    stdcall<DS3DB_Release>("DS3DB_Release"),

    stdcall<DS_CreateSoundBuffer>("DS_CreateSoundBuffer"),
    stdcall<DS_GetCaps>("DS_GetCaps"),
    stdcall<DS_DuplicateSoundBuffer>("DS_DuplicateSoundBuffer"),
    stdcall<DS_GetSpeakerConfig>("DS_GetSpeakerConfig"),
    stdcall<DS_GetSpeakerConfig>("DS_VerifyCertification"),  // the same answer: 0 (DS_CERTIFIED)

    stdcall<DSB_GetCaps>("DSB_GetCaps"),
    stdcall<DSB_GetCurrentPosition>("DSB_GetCurrentPosition"),
    stdcall<DSB_GetFormat>("DSB_GetFormat"),
    stdcall<DSB_GetVolume>("DSB_GetVolume"),
    stdcall<DSB_GetPan>("DSB_GetPan"),
    stdcall<DSB_GetFrequency>("DSB_GetFrequency"),
    stdcall<DSB_GetStatus>("DSB_GetStatus"),
    stdcall<DSB_Lock>("DSB_Lock"),
    stdcall<DSB_Play>("DSB_Play"),
    stdcall<DSB_SetCurrentPosition>("DSB_SetCurrentPosition"),
    stdcall<DSB_SetFormat>("DSB_SetFormat"),
    stdcall<DSB_SetVolume>("DSB_SetVolume"),
    stdcall<DSB_SetPan>("DSB_SetPan"),
    stdcall<DSB_SetFrequency>("DSB_SetFrequency"),
    stdcall<DSB_Stop>("DSB_Stop"),
    stdcall<DSB_Unlock>("DSB_Unlock"),

    stdcall<DS3DL_GetAllParameters>("DS3DL_GetAllParameters"),
    stdcall<DS3DL_GetDistanceFactor>("DS3DL_GetDistanceFactor"),
    stdcall<DS3DL_GetDopplerFactor>("DS3DL_GetDopplerFactor"),
    stdcall<DS3DL_GetOrientation>("DS3DL_GetOrientation"),
    stdcall<DS3DL_GetPosition>("DS3DL_GetPosition"),
    stdcall<DS3DL_GetRolloffFactor>("DS3DL_GetRolloffFactor"),
    stdcall<DS3DL_GetVelocity>("DS3DL_GetVelocity"),
    stdcall<DS3DL_SetAllParameters>("DS3DL_SetAllParameters"),
    stdcall<DS3DL_SetDistanceFactor>("DS3DL_SetDistanceFactor"),
    stdcall<DS3DL_SetDopplerFactor>("DS3DL_SetDopplerFactor"),
    stdcall<DS3DL_SetOrientation>("DS3DL_SetOrientation"),
    stdcall<DS3DL_SetPosition>("DS3DL_SetPosition"),
    stdcall<DS3DL_SetRolloffFactor>("DS3DL_SetRolloffFactor"),
    stdcall<DS3DL_SetVelocity>("DS3DL_SetVelocity"),
    stdcall<DS3DL_CommitDeferredSettings>("DS3DL_CommitDeferredSettings"),

    stdcall<DS3DB_GetAllParameters>("DS3DB_GetAllParameters"),
    stdcall<DS3DB_GetConeAngles>("DS3DB_GetConeAngles"),
    stdcall<DS3DB_GetConeOrientation>("DS3DB_GetConeOrientation"),
    stdcall<DS3DB_GetConeOutsideVolume>("DS3DB_GetConeOutsideVolume"),
    stdcall<DS3DB_GetMaxDistance>("DS3DB_GetMaxDistance"),
    stdcall<DS3DB_GetMinDistance>("DS3DB_GetMinDistance"),
    stdcall<DS3DB_GetMode>("DS3DB_GetMode"),
    stdcall<DS3DB_GetPosition>("DS3DB_GetPosition"),
    stdcall<DS3DB_GetVelocity>("DS3DB_GetVelocity"),
    stdcall<DS3DB_SetAllParameters>("DS3DB_SetAllParameters"),
    stdcall<DS3DB_SetConeAngles>("DS3DB_SetConeAngles"),
    stdcall<DS3DB_SetConeOrientation>("DS3DB_SetConeOrientation"),
    stdcall<DS3DB_SetConeOutsideVolume>("DS3DB_SetConeOutsideVolume"),
    stdcall<DS3DB_SetMaxDistance>("DS3DB_SetMaxDistance"),
    stdcall<DS3DB_SetMinDistance>("DS3DB_SetMinDistance"),
    stdcall<DS3DB_SetMode>("DS3DB_SetMode"),
    stdcall<DS3DB_SetPosition>("DS3DB_SetPosition"),
    stdcall<DS3DB_SetVelocity>("DS3DB_SetVelocity"),
};
constexpr auto kDsoundCom = com_methods<4>(kDsoundMethods);
static_assert(kDsoundCom.size() == 65);

constexpr Row kDsound[] = {
    stdcall<DirectSoundCreate>("DirectSoundCreate8"),
    stdcall<DirectSoundCreate>("DirectSoundCreate"),
};

}  // namespace

std::span<const Row> dsound_com_table() { return kDsoundCom; }
std::span<const Row> dsound_table() { return kDsound; }

}  // namespace kavrin::win32

namespace kavrin {

void register_dsound_handlers(ImportRegistry& registry) {
  // Ordinal 11 is DirectSoundCreate8 too.
  registry_insert(registry, ImportKey{"dsound.dll", ImportName{uint16_t{11}}},
                  &win32::stdcall_handler<dsound::DirectSoundCreate>);
  win32::register_table(registry, "dsound.dll", win32::dsound_table());
  win32::register_table(registry, dsound::kComDll, win32::dsound_com_table());
}

}  // namespace kavrin
