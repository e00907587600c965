// user32 message queue and the host event pump.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

#include "runtime/win32/handler.h"

namespace kavrin {

struct MessageWait;
struct Win32State;

// Turns the platform's pending input into queued messages for the main window and keeps the
// key-state table; nothing without a platform.
void pump_host_events(Win32State& state, const timespec& start);

// One pass of a GetMessageA that waits with the lock released (held during the pass): true when
// it answered (EAX set, MSG written) or stopped the thread.
bool message_wait_step(HandlerEnv& env, GuestContext& ctx, const MessageWait& wait);

}  // namespace kavrin

namespace kavrin::user32 {

uint32_t PeekMessageA(Call& call, uint32_t lpMsg, uint32_t hWnd, uint32_t wMsgFilterMin, uint32_t wMsgFilterMax,
                      uint32_t wRemoveMsg);
uint32_t GetMessageA(Call& call, uint32_t lpMsg, uint32_t hWnd, uint32_t wMsgFilterMin, uint32_t wMsgFilterMax);
uint32_t DispatchMessageA(Call& call, uint32_t lpMsg);
uint32_t DefWindowProcA(Call& call, uint32_t hWnd, uint32_t Msg, uint32_t wParam, uint32_t lParam);
uint32_t SendMessageA(Call& call, uint32_t hWnd, uint32_t Msg, uint32_t wParam, uint32_t lParam);
uint32_t PostMessageA(Call& call, uint32_t hWnd, uint32_t Msg, uint32_t wParam, uint32_t lParam);
uint32_t PostQuitMessage(Call& call, uint32_t nExitCode);

}  // namespace kavrin::user32
