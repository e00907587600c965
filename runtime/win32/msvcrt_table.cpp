// The msvcrt handler table, registered under "msvcrt.dll" and again under "msvcr70.dll", and the
// two data imports of the C runtime's start-up code.
//
// Adding a handler: write it in its area file (msvcrt_string.cpp, msvcrt_stdio.cpp, ...) as a
// function named after the C runtime function, with typed parameters and result (handler.h),
// declare it in the area header and add its row below: M(name) is cdecl (the caller pops the
// arguments). Rows stay in this order; aliases bind another name to the same handler:
// cdecl<msvcrt::malloc>("??2@YAPAXI@Z").
// The few thiscall methods are stdcall rows whose handler takes `This` first.
#include <array>

#include "runtime/win32/kernel32_time.h"
#include "runtime/win32/msvcrt_except.h"
#include "runtime/win32/msvcrt_heap.h"
#include "runtime/win32/msvcrt_math.h"
#include "runtime/win32/msvcrt_printf.h"
#include "runtime/win32/msvcrt_scan.h"
#include "runtime/win32/msvcrt_startup.h"
#include "runtime/win32/msvcrt_stdio.h"
#include "runtime/win32/msvcrt_string.h"
#include "runtime/win32/table.h"

namespace kavrin::win32 {

namespace {

#define M(fn) cdecl<msvcrt::fn>(#fn)
// Touches only its arguments, guest memory and the guest heap (which locks itself): runs without
// the state lock.
#define L(fn) unlocked_cdecl<msvcrt::fn>(#fn)

constexpr Row kMsvcrt[] = {
    L(malloc),
    L(calloc),
    L(realloc),
    L(free),
    L(memcpy),
    unlocked_cdecl<msvcrt::memcpy>("memmove"),
    L(memset),
    L(memcmp),
    unlocked_cdecl<msvcrt::malloc>("??2@YAPAXI@Z"),
    unlocked_cdecl<msvcrt::free>("??3@YAXPAX@Z"),
    L(strlen),
    L(strcpy),
    L(strncpy),
    L(strcmp),
    L(strncmp),
    L(_stricmp),
    L(_strnicmp),
    L(strcat),
    L(strncat),
    L(strchr),
    L(strrchr),
    L(strstr),
    L(atoi),
    unlocked_cdecl<msvcrt::atoi>("atol"),
    L(strtol),
    L(strtoul),
    L(sprintf),
    L(_snprintf),
    L(vsprintf),
    L(_vsnprintf),
    L(sscanf),
    M(fopen),
    M(fread),
    M(fwrite),
    M(fseek),
    M(ftell),
    M(feof),
    M(ferror),
    M(clearerr),
    M(rewind),
    M(fgetc),
    cdecl<msvcrt::fgetc>("getc"),
    M(fflush),
    M(fclose),
    M(fgets),
    L(sin),
    L(cos),
    L(tan),
    L(asin),
    L(acos),
    L(atan),
    L(atan2),
    L(sqrt),
    L(pow),
    L(exp),
    L(log),
    L(log10),
    L(floor),
    L(ceil),
    L(fabs),
    L(fmod),
    L(_ftol),
    M(_setjmp3),
    cdecl<msvcrt::_setjmp3>("setjmp"),
    M(longjmp),
    M(_initterm),
    stub("__set_app_type", stub_cdecl_ret0),
    M(_controlfp),
    M(atexit),
    M(exit),
    cdecl<msvcrt::exit>("_exit"),
    M(srand),
    M(rand),
    cdecl<kernel32::GetTickCount>("clock"),
    M(time),
    M(qsort),
    M(__p__fmode),
    M(__p__commode),
    M(__getmainargs),
    stub("__setusermatherr", stub_cdecl_ret0),
    M(_onexit),
    M(__dllonexit),
    stub("_cexit", stub_cdecl_ret0),
    stub("_c_exit", stub_cdecl_ret0),
    cdecl<msvcrt::exit>("_amsg_exit"),
    stub("_XcptFilter", stub_cdecl_ret0),
    cdecl<msvcrt::exit>("__security_error_handler"),
    stub("_except_handler3", stub_cdecl_ret1),
    stub("__CxxFrameHandler", stub_cdecl_ret1),
    cdecl<msvcrt::terminate>("?terminate@@YAXXZ"),
    stdcall<msvcrt::_CxxThrowException>("_CxxThrowException"),  // pops its two arguments
    unlocked_cdecl<msvcrt::malloc>("??_U@YAPAXI@Z"),
    unlocked_cdecl<msvcrt::free>("??_V@YAXPAX@Z"),
    M(_aligned_malloc),
    M(_aligned_free),
    L(wcslen),
    L(isspace),
    L(isdigit),
    L(iswascii),
    L(_finite),
    M(puts),
    M(fputs),
    M(fprintf),
    M(printf),
    M(strtok),
    M(_beginthread),
    stub("??0exception@@QAE@XZ", stub_return_this),
    stdcall<msvcrt::exception_copy>("??0exception@@QAE@ABV0@@Z"),
    stub("??1exception@@UAE@XZ", stub_return_this),
    stub("??1type_info@@UAE@XZ", stub_return_this),
    L(_CIasin),
    L(_CIacos),
    L(_CIpow),
    L(_CIfmod),
};
static_assert(std::size(kMsvcrt) == 114);

constexpr Row kMsvcrtData[] = {
    data("_adjust_fdiv", msvcrt::_adjust_fdiv),
    data("_acmdln", msvcrt::_acmdln),
};

#undef M
#undef L

}  // namespace

std::span<const Row> msvcrt_table() { return kMsvcrt; }
std::span<const Row> msvcrt_data_imports() { return kMsvcrtData; }

}  // namespace kavrin::win32

namespace kavrin {

void register_msvcrt_handlers(ImportRegistry& registry) {
  for (std::string_view dll : {"msvcrt.dll", "msvcr70.dll"}) {
    win32::register_table(registry, dll, win32::msvcrt_table());
    win32::register_table(registry, dll, win32::msvcrt_data_imports());
  }
}

}  // namespace kavrin
