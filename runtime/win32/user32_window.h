// user32 window classes and windows.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::user32 {

// Calls a window procedure on the calling thread; a procedure that ends the thread fails the
// handler with the stop unchanged.
uint32_t call_window_proc(Call& call, uint32_t proc, uint32_t hwnd, uint32_t message, uint32_t wparam,
                          uint32_t lparam);
// The atom of the class, registering it or replacing what an earlier registration stored.
uint16_t register_window_class(Call& call, uint32_t style, uint32_t window_proc, uint32_t instance,
                               uint32_t class_name);

uint32_t RegisterClassA(Call& call, uint32_t lpWndClass);
uint32_t RegisterClassExA(Call& call, uint32_t lpWndClassEx);
uint32_t UnregisterClassA(Call& call, uint32_t lpClassName, uint32_t hInstance);
uint32_t CreateWindowExA(Call& call, uint32_t dwExStyle, uint32_t lpClassName, uint32_t lpWindowName,
                         uint32_t dwStyle, int32_t X, int32_t Y, int32_t nWidth, int32_t nHeight,
                         uint32_t hWndParent, uint32_t hMenu, uint32_t hInstance, uint32_t lpParam);
uint32_t DestroyWindow(Call& call, uint32_t hWnd);
uint32_t ShowWindow(Call& call, uint32_t hWnd, uint32_t nCmdShow);
uint32_t SetFocus(Call& call, uint32_t hWnd);
uint32_t SetForegroundWindow(Call& call, uint32_t hWnd);
uint32_t MoveWindow(Call& call, uint32_t hWnd, int32_t X, int32_t Y, int32_t nWidth, int32_t nHeight,
                    uint32_t bRepaint);
uint32_t SetWindowPos(Call& call, uint32_t hWnd, uint32_t hWndInsertAfter, int32_t X, int32_t Y, int32_t cx,
                      int32_t cy, uint32_t uFlags);
uint32_t GetForegroundWindow(Call& call);
uint32_t GetClientRect(Call& call, uint32_t hWnd, uint32_t lpRect);
uint32_t AdjustWindowRect(Call& call, uint32_t lpRect, uint32_t dwStyle, uint32_t bMenu);
uint32_t AdjustWindowRectEx(Call& call, uint32_t lpRect, uint32_t dwStyle, uint32_t bMenu, uint32_t dwExStyle);
uint32_t SetWindowLongA(Call& call, uint32_t hWnd, int32_t nIndex, uint32_t dwNewLong);
uint32_t GetWindowLongA(Call& call, uint32_t hWnd, int32_t nIndex);

}  // namespace kavrin::user32
