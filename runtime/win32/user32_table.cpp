// The user32 handler table, and the gdi32 names served by user32 handlers.
//
// Adding a handler: write it in its area file (user32_window.cpp, user32_message.cpp, ...) as a
// function named after the Windows function, with typed parameters and result (handler.h),
// declare it in the area header and add its row below: U(Name) is stdcall; wsprintfA, being
// variadic, is cdecl.
#include <array>

#include "runtime/win32/msvcrt_printf.h"
#include "runtime/win32/table.h"
#include "runtime/win32/user32_message.h"
#include "runtime/win32/user32_misc.h"
#include "runtime/win32/user32_window.h"

namespace kavrin::win32 {

namespace {

#define U(fn) stdcall<user32::fn>(#fn)

constexpr Row kUser32[] = {
    U(RegisterClassA),
    U(RegisterClassExA),
    U(UnregisterClassA),
    U(CreateWindowExA),
    U(DestroyWindow),
    U(ShowWindow),
    stub("UpdateWindow", stub_ret1_1arg),
    U(SetFocus),
    U(SetForegroundWindow),
    U(MoveWindow),
    U(SetWindowPos),
    stub("IsIconic", stub_ret0_1arg),
    U(GetForegroundWindow),
    stdcall<user32::GetForegroundWindow>("GetActiveWindow"),
    U(GetClientRect),
    stdcall<user32::GetClientRect>("GetWindowRect"),
    U(AdjustWindowRect),
    U(AdjustWindowRectEx),
    U(GetSystemMetrics),
    U(PeekMessageA),
    U(GetMessageA),
    stub("TranslateMessage", stub_ret0_1arg),
    U(DispatchMessageA),
    U(DefWindowProcA),
    U(SendMessageA),
    U(PostMessageA),
    U(PostQuitMessage),
    U(SetWindowLongA),
    U(GetWindowLongA),
    U(SetCursor),
    U(ShowCursor),
    U(LoadCursorA),
    U(LoadIconA),
    U(GetKeyState),
    U(GetAsyncKeyState),
    U(MessageBoxA),
    unlocked_cdecl<user32::wsprintfA>("wsprintfA"),
    U(BeginPaint),
    stub("EndPaint", stub_ret1_2args),
};
static_assert(std::size(kUser32) == 39);

constexpr Row kGdi32Extras[] = {
    stdcall<gdi32::GetStockObject>("GetStockObject"),
    stdcall<gdi32::GetDeviceCaps>("GetDeviceCaps"),
};

#undef U

}  // namespace

std::span<const Row> user32_table() { return kUser32; }
std::span<const Row> user32_gdi32_extras() { return kGdi32Extras; }

}  // namespace kavrin::win32

namespace kavrin {

void register_user32_handlers(ImportRegistry& registry) {
  win32::register_table(registry, "user32.dll", win32::user32_table());
  win32::register_table(registry, "gdi32.dll", win32::user32_gdi32_extras());
}

}  // namespace kavrin
