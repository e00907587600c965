// Tables of the few advapi32, ole32 and msvcp70 entries, and the generic entries behind the
// DirectSound and DirectInput guest vtables.
#include "runtime/win32/extra.h"
#include "runtime/win32/table.h"

namespace kavrin::win32 {

namespace {

constexpr Row kAdvapi32[] = {
    stdcall<advapi32::RegOpenKeyA>("RegOpenKeyA"),
    stdcall<advapi32::RegQueryValueExA>("RegQueryValueExA"),
    stub("RegCloseKey", stub_ret0_1arg),
};

constexpr Row kOle32[] = {
    stub("CoInitialize", stub_ret0_1arg),
};

constexpr Row kMsvcp70[] = {
    stdcall<msvcp70::basic_string_from_cstr>(
        "??0?$basic_string@DU?$char_traits@D@std@@V?$allocator@D@2@@std@@QAE@PBD@Z"),
    stdcall<msvcp70::basic_string_copy>(
        "??0?$basic_string@DU?$char_traits@D@std@@V?$allocator@D@2@@std@@QAE@ABV01@@Z"),
    stdcall<msvcp70::basic_string_destroy>("??1?$basic_string@DU?$char_traits@D@std@@V?$allocator@D@2@@std@@QAE@XZ"),
    cdecl<msvcp70::basic_string_less>(
        "??Mstd@@YA_NABV?$basic_string@DU?$char_traits@D@std@@V?$allocator@D@2@@0@0@Z"),
};

constexpr Row kDsoundCom[] = {
    stub("AddRef", stub_ret1_1arg),   stub("Release", stub_ret0_1arg),  stub("Std0_1", stub_ret0_1arg),
    stub("Std0_2", stub_ret0_2args),  stub("Std0_3", stub_ret0_3args),  stub("Std0_4", stub_ret0_4args),
};

constexpr Row kDinput8Com[] = {
    stub("Std0_1", stub_ret0_1arg),  stub("Std0_2", stub_ret0_2args), stub("Std0_3", stub_ret0_3args),
    stub("Std0_4", stub_ret0_4args), stub("Std0_5", stub_ret0_5args), stub("Std0_6", stub_ret0_6args),
};

}  // namespace

std::span<const Row> advapi32_table() { return kAdvapi32; }
std::span<const Row> ole32_table() { return kOle32; }
std::span<const Row> msvcp70_table() { return kMsvcp70; }
std::span<const Row> dsound_com_table() { return kDsoundCom; }
std::span<const Row> dinput8_com_table() { return kDinput8Com; }

}  // namespace kavrin::win32

namespace kavrin {

void register_dinput8_com_handlers(ImportRegistry& registry) {
  win32::register_table(registry, "__dinput8_com__", win32::dinput8_com_table());
}

void register_dsound_handlers(ImportRegistry& registry) {
  win32::register_table(registry, "__dsound_com__", win32::dsound_com_table());
}

void register_extra_imports(ImportRegistry& registry) {
  win32::register_table(registry, "msvcp70.dll", win32::msvcp70_table());
  win32::register_table(registry, "advapi32.dll", win32::advapi32_table());
  win32::register_table(registry, "ole32.dll", win32::ole32_table());
}

}  // namespace kavrin
