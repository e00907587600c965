// user32 keyboard state, cursor, message box and metrics, and the gdi32 queries.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::user32 {

inline constexpr uint32_t kCursorHandle = 0x10001;
inline constexpr uint32_t kIconHandle = 0x10002;
inline constexpr uint32_t kStockObjectBase = 0x20000;

uint32_t GetSystemMetrics(Call& call, int32_t nIndex);
uint32_t SetCursor(Call& call, uint32_t hCursor);
int32_t ShowCursor(Call& call, uint32_t bShow);
uint32_t LoadCursorA(Call& call, uint32_t hInstance, uint32_t lpCursorName);
uint32_t LoadIconA(Call& call, uint32_t hInstance, uint32_t lpIconName);
uint32_t GetKeyState(Call& call, uint32_t nVirtKey);
uint32_t GetAsyncKeyState(Call& call, uint32_t vKey);
uint32_t MessageBoxA(Call& call, uint32_t hWnd, uint32_t lpText, uint32_t lpCaption, uint32_t uType);
uint32_t BeginPaint(Call& call, uint32_t hWnd, uint32_t lpPaint);

}  // namespace kavrin::user32

namespace kavrin::gdi32 {

uint32_t GetStockObject(Call& call, uint32_t i);
uint32_t GetDeviceCaps(Call& call, uint32_t hdc, int32_t nIndex);

}  // namespace kavrin::gdi32
