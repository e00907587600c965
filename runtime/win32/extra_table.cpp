// Tables of the few advapi32, ole32 and msvcp70 entries.
#include "runtime/win32/extra.h"
#include "runtime/win32/table.h"

namespace kavrin::win32 {

namespace {

// Ties import names of three small DLLs to handlers or stubs, one table per DLL, which
// register_extra_imports enters under the DLL's name.
constexpr Row kAdvapi32[] = {
    stdcall<advapi32::RegOpenKeyA>("RegOpenKeyA"),
    stdcall<advapi32::RegQueryValueExA>("RegQueryValueExA"),
    stub("RegCloseKey", stub_ret0_1arg),
};

constexpr Row kOle32[] = {
    stub("CoInitialize", stub_ret0_1arg),
};

// The decorated names must match the guest's import table byte for byte. Thiscall members can use
// the stdcall adapter because This comes from ECX and takes no stack word: the constructors pop
// one word, the destructor none. The cdecl operator< leaves its two words for the caller to
// remove.
constexpr Row kMsvcp70[] = {
    stdcall<msvcp70::basic_string_from_cstr>(
        "??0?$basic_string@DU?$char_traits@D@std@@V?$allocator@D@2@@std@@QAE@PBD@Z"),
    stdcall<msvcp70::basic_string_copy>(
        "??0?$basic_string@DU?$char_traits@D@std@@V?$allocator@D@2@@std@@QAE@ABV01@@Z"),
    stdcall<msvcp70::basic_string_destroy>("??1?$basic_string@DU?$char_traits@D@std@@V?$allocator@D@2@@std@@QAE@XZ"),
    cdecl<msvcp70::basic_string_less>(
        "??Mstd@@YA_NABV?$basic_string@DU?$char_traits@D@std@@V?$allocator@D@2@@0@0@Z"),
};

}  // namespace

std::span<const Row> advapi32_table() { return kAdvapi32; }
std::span<const Row> ole32_table() { return kOle32; }
std::span<const Row> msvcp70_table() { return kMsvcp70; }

}  // namespace kavrin::win32

namespace kavrin {

void register_extra_imports(ImportRegistry& registry) {
  win32::register_table(registry, "msvcp70.dll", win32::msvcp70_table());
  win32::register_table(registry, "advapi32.dll", win32::advapi32_table());
  win32::register_table(registry, "ole32.dll", win32::ole32_table());
}

}  // namespace kavrin
