// "dsound.dll" and the four DirectSound interfaces the guest gets: their IIDs and their methods
// in vtable order.
#include "runtime/win32/program.h"
#include "runtime/win32/dsound.h"
#include "runtime/win32/table.h"

namespace kavrin::dsound {

namespace {

// Binds the guest's DirectSound calls to C++ handlers: each row array becomes the method list of
// one ComInterface, while two export names and one ordinal lead to a single entry handler. The
// guest calls a method by its slot, so position decides what runs: CreateSoundBuffer is row 3,
// reached through vtable offset 12, and a row added or dropped above it would send later calls to
// the wrong handler. Rows without a handler spell out a signature, whose parameters, self
// included, must match the words the guest pushes for that stdcall method.
constexpr ComRow kDirectSound8Rows[] = {
    method<QueryInterface>("QueryInterface"),
    answers<uint32_t(Call&, uint32_t self), 1>("AddRef"),
    answers<uint32_t(Call&, uint32_t self)>("Release"),
    method<DS_CreateSoundBuffer>("CreateSoundBuffer"),
    method<DS_GetCaps>("GetCaps"),
    method<DS_DuplicateSoundBuffer>("DuplicateSoundBuffer"),
    answers<uint32_t(Call&, uint32_t self, uint32_t hwnd, uint32_t level)>("SetCooperativeLevel"),
    answers<uint32_t(Call&, uint32_t self)>("Compact"),
    method<DS_GetSpeakerConfig>("GetSpeakerConfig"),
    answers<uint32_t(Call&, uint32_t self, uint32_t config)>("SetSpeakerConfig"),
    answers<uint32_t(Call&, uint32_t self, uint32_t device_guid)>("Initialize"),
    method<DS_GetSpeakerConfig>("VerifyCertification"),  // the same answer: 0 (DS_CERTIFIED)
};

// AddRef and Release go to handlers here, where the device and listener tables give fixed answers.
// Slots 0 to 20 are the older IDirectSoundBuffer methods in the same order, and slots 21 to 23 are
// what version 8 adds. The no_method rows still hold slots 22 and 23 with their full parameter
// lists.
constexpr ComRow kBuffer8Rows[] = {
    method<QueryInterface>("QueryInterface"),
    method<DSB_AddRef>("AddRef"),
    method<DSB_Release>("Release"),
    method<DSB_GetCaps>("GetCaps"),
    method<DSB_GetCurrentPosition>("GetCurrentPosition"),
    method<DSB_GetFormat>("GetFormat"),
    method<DSB_GetVolume>("GetVolume"),
    method<DSB_GetPan>("GetPan"),
    method<DSB_GetFrequency>("GetFrequency"),
    method<DSB_GetStatus>("GetStatus"),
    answers<uint32_t(Call&, uint32_t self, uint32_t sound, uint32_t desc)>("Initialize"),
    method<DSB_Lock>("Lock"),
    method<DSB_Play>("Play"),
    method<DSB_SetCurrentPosition>("SetCurrentPosition"),
    method<DSB_SetFormat>("SetFormat"),
    method<DSB_SetVolume>("SetVolume"),
    method<DSB_SetPan>("SetPan"),
    method<DSB_SetFrequency>("SetFrequency"),
    method<DSB_Stop>("Stop"),
    method<DSB_Unlock>("Unlock"),
    answers<uint32_t(Call&, uint32_t self)>("Restore"),
    answers<uint32_t(Call&, uint32_t self, uint32_t count, uint32_t descs, uint32_t results)>("SetFX"),
    no_method<uint32_t(Call&, uint32_t self, uint32_t flags, uint32_t count, uint32_t results)>("AcquireResources"),
    no_method<uint32_t(Call&, uint32_t self, uint32_t object_guid, uint32_t index, uint32_t iid, uint32_t out)>(
        "GetObjectInPath"),
};

// Seven getters fill slots 3 to 9 and their setters follow in the same order, so a setter sits
// seven slots after its getter: GetPosition is 7, SetPosition 14. CommitDeferredSettings closes
// the table at slot 17.
constexpr ComRow kListenerRows[] = {
    method<QueryInterface>("QueryInterface"),
    answers<uint32_t(Call&, uint32_t self), 1>("AddRef"),
    answers<uint32_t(Call&, uint32_t self)>("Release"),
    method<DS3DL_GetAllParameters>("GetAllParameters"),
    method<DS3DL_GetDistanceFactor>("GetDistanceFactor"),
    method<DS3DL_GetDopplerFactor>("GetDopplerFactor"),
    method<DS3DL_GetOrientation>("GetOrientation"),
    method<DS3DL_GetPosition>("GetPosition"),
    method<DS3DL_GetRolloffFactor>("GetRolloffFactor"),
    method<DS3DL_GetVelocity>("GetVelocity"),
    method<DS3DL_SetAllParameters>("SetAllParameters"),
    method<DS3DL_SetDistanceFactor>("SetDistanceFactor"),
    method<DS3DL_SetDopplerFactor>("SetDopplerFactor"),
    method<DS3DL_SetOrientation>("SetOrientation"),
    method<DS3DL_SetPosition>("SetPosition"),
    method<DS3DL_SetRolloffFactor>("SetRolloffFactor"),
    method<DS3DL_SetVelocity>("SetVelocity"),
    method<DS3DL_CommitDeferredSettings>("CommitDeferredSettings"),
};

// Nine getters (slots 3 to 11) and nine setters (12 to 20) run in the same order: GetMode is slot
// 9, SetMode slot 18. MaxDistance comes before MinDistance in both halves; the two take the same
// arguments, so a swap would compile and go unnoticed.
constexpr ComRow kBuffer3dRows[] = {
    method<QueryInterface>("QueryInterface"),
    method<DS3DB_AddRef>("AddRef"),
    method<DS3DB_Release>("Release"),
    method<DS3DB_GetAllParameters>("GetAllParameters"),
    method<DS3DB_GetConeAngles>("GetConeAngles"),
    method<DS3DB_GetConeOrientation>("GetConeOrientation"),
    method<DS3DB_GetConeOutsideVolume>("GetConeOutsideVolume"),
    method<DS3DB_GetMaxDistance>("GetMaxDistance"),
    method<DS3DB_GetMinDistance>("GetMinDistance"),
    method<DS3DB_GetMode>("GetMode"),
    method<DS3DB_GetPosition>("GetPosition"),
    method<DS3DB_GetVelocity>("GetVelocity"),
    method<DS3DB_SetAllParameters>("SetAllParameters"),
    method<DS3DB_SetConeAngles>("SetConeAngles"),
    method<DS3DB_SetConeOrientation>("SetConeOrientation"),
    method<DS3DB_SetConeOutsideVolume>("SetConeOutsideVolume"),
    method<DS3DB_SetMaxDistance>("SetMaxDistance"),
    method<DS3DB_SetMinDistance>("SetMinDistance"),
    method<DS3DB_SetMode>("SetMode"),
    method<DS3DB_SetPosition>("SetPosition"),
    method<DS3DB_SetVelocity>("SetVelocity"),
};

// The last eight bytes shared by four of the interface ids below, which differ only in their first
// field (0x279AFA83 to 0x279AFA86). A change here alters all four.
constexpr std::array<uint8_t, 8> kDsTail = {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60};

}  // namespace

// The third value is kComIdsDirectSound plus the interface's index in kSoundInterfaces: 0 here, 2
// for the listener. Keep the offsets and that array in step when adding an interface.
const ComInterface kDirectSound8{"IDirectSound8",
                                 make_guid(0xC50A7E93, 0xF395, 0x4834, {0x9E, 0xF6, 0x7F, 0xA9, 0x9D, 0xE5, 0x09, 0x66}),
                                 kComIdsDirectSound, kDirectSound8Rows};
const ComInterface kSoundBuffer8{"IDirectSoundBuffer8",
                                 make_guid(0x6825A449, 0x7524, 0x4D82, {0x92, 0x0F, 0x50, 0xE3, 0x6A, 0xB3, 0xAB, 0x1E}),
                                 kComIdsDirectSound + 1, kBuffer8Rows};
const ComInterface kListener3d{"IDirectSound3DListener", make_guid(0x279AFA84, 0x4981, 0x11CE, kDsTail),
                               kComIdsDirectSound + 2, kListenerRows};
const ComInterface kSoundBuffer3d{"IDirectSound3DBuffer", make_guid(0x279AFA86, 0x4981, 0x11CE, kDsTail),
                                  kComIdsDirectSound + 3, kBuffer3dRows};
// Ids of the two interfaces from before version 8. They have no row tables of their own: the
// version 8 methods begin with the older ones in the same slots.
const Guid kIidDirectSound = make_guid(0x279AFA83, 0x4981, 0x11CE, kDsTail);
const Guid kIidSoundBuffer = make_guid(0x279AFA85, 0x4981, 0x11CE, kDsTail);

const ComInterface* const kSoundInterfaces[4] = {&kDirectSound8, &kSoundBuffer8, &kListener3d, &kSoundBuffer3d};

}  // namespace kavrin::dsound

namespace kavrin::win32 {

namespace {

using namespace kavrin::dsound;

// Both exports take the same three argument words, so one handler fits both and its stdcall
// adapter pops 12 bytes for either name.
constexpr Row kDsound[] = {
    stdcall<DirectSoundCreate>("DirectSoundCreate8"),
    stdcall<DirectSoundCreate>("DirectSoundCreate"),
};

}  // namespace

std::span<const Row> dsound_table() { return kDsound; }

}  // namespace kavrin::win32

namespace kavrin {

// A guest may import by ordinal, which carries no name to match, so that key is inserted by hand
// beside the named rows. The adapter turns a GuestFault or HandlerFault into a failed
// HandlerResult.
void register_dsound_handlers(ImportRegistry& registry) {
  // Ordinal 11 is DirectSoundCreate8 too.
  registry_insert(registry, ImportKey{"dsound.dll", ImportName{uint16_t{11}}},
                  &win32::stdcall_handler<dsound::DirectSoundCreate>);
  win32::register_table(registry, "dsound.dll", win32::dsound_table());
}

}  // namespace kavrin
