// The process-wide message queue: host input turned into messages, and the user32 message loop
// functions over it.
#include "runtime/win32/user32_message.h"

#include "runtime/win32/kernel32_state.h"
#include "runtime/win32/sdl2_input.h"
#include "runtime/win32/user32_state.h"
#include "runtime/win32/user32_window.h"

namespace kavrin {

namespace {

// Keeps one message queue for the whole guest process and serves the user32 message calls from it.
// Host input enters through pump_host_events, which appends messages and updates key_states;
// posted messages join the same deque. PeekMessageA and GetMessageA pump first, then take the
// oldest match. When GetMessageA has no answer it leaves a MessageWait, and message_wait_step
// repeats the same pass until one comes. DispatchMessageA reads the MSG back from guest memory and
// hands it to SendMessageA, which runs the window procedure without touching the queue.
constexpr uint32_t kKeyUpLParam = 0xC0000001;
constexpr uint32_t kPmRemove = 1;
constexpr uint32_t kMsgSize = 28;

struct Filter {
  uint32_t hwnd = 0;
  uint32_t min = 0;
  uint32_t max = 0;

  // hwnd 0 always passes; the range is unsigned and 0..0 takes everything.
  bool matches(const GuestMsg& m) const {
    // A message queued with hwnd 0, as happens before a main window exists, passes any window
    // filter. Filter{0x20000, 0, 0} takes messages for 0x20000 and for 0, but not for 0x20004.
    const bool window = hwnd == 0 || m.hwnd == hwnd || m.hwnd == 0;
    const bool range = (min == 0 && max == 0) || (min <= m.message && m.message <= max);
    return window && range;
  }
};

uint32_t main_window_or_0(const UiState& ui) { return ui.main_window.value_or(0); }

void post(UiState& ui, uint32_t hwnd, uint32_t message, uint32_t wparam, uint32_t lparam, uint32_t time) {
  ui.messages.push_back(GuestMsg{hwnd, message, wparam, lparam, time, 0, 0});
}

std::optional<GuestMsg> find_message(UiState& ui, const Filter& filter, bool remove) {
  for (auto it = ui.messages.begin(); it != ui.messages.end(); ++it) {
    if (!filter.matches(*it)) continue;
    // Copied first, because erase invalidates the iterator and the element; the loop ends here, so
    // the iterator is not used again.
    GuestMsg m = *it;
    if (remove) ui.messages.erase(it);
    return m;
  }
  return std::nullopt;
}

void write_msg(const win32::Call& call, uint32_t address, const GuestMsg& m) {
  const uint32_t words[7] = {m.hwnd, m.message, m.wparam, m.lparam, m.time, m.x, m.y};
  call.write_bytes(address, words, kMsgSize);
}

// Steps 1 to 3 of GetMessageA: the answer, or none when it has to wait.
std::optional<uint32_t> get_message_pass(const win32::Call& call, uint32_t msg, const Filter& filter) {
  Win32State& state = call.state();
  UiState& ui = ui_of(state);
  // Pumped before the search so that input which arrived since the last pass can answer this one.
  pump_host_events(state, call.env.start);
  if (std::optional<GuestMsg> m = find_message(ui, filter, true)) {
    write_msg(call, msg, *m);
    return m->message == kWmQuit ? 0 : 1;
  }
  // Reached only when no queued message matches, so matching messages are delivered before this
  // made-up WM_QUIT. It also ends the loop when the filter passed over the queued WM_QUIT: a range
  // of 0x100 to 0x101 skips message 18, but quit_requested is still set.
  if (win32::options_of(state).headless || ui.quit_requested || !ui.platform) {
    write_msg(call, msg, GuestMsg{main_window_or_0(ui), kWmQuit, ui.quit_code, 0, ms_since_start(call.env.start), 0, 0});
    return 0;
  }
  return std::nullopt;
}

}  // namespace

void pump_host_events(Win32State& state, const timespec& start) {
  UiState& ui = ui_of(state);
  if (!ui.platform) return;
  const std::vector<InputEvent> events = pump_events(*ui.platform);
  if (events.empty()) return;
  // One time stamp and one target window serve the whole batch.
  const uint32_t time = ms_since_start(start);
  const uint32_t hwnd = main_window_or_0(ui);
  for (const InputEvent& e : events) {
    switch (e.kind) {
      case InputEventKind::KeyDown:
        // The state changes when the event is pumped, not when the guest takes the message. The
        // value indexes 256 entries, so it has to be a virtual key below 256.
        ui.key_states[e.value] = 1;
        post(ui, hwnd, kWmKeyDown, e.value, 1, time);
        break;
      case InputEventKind::KeyUp:
        ui.key_states[e.value] = 0;
        post(ui, hwnd, kWmKeyUp, e.value, kKeyUpLParam, time);
        break;
      case InputEventKind::FocusGained:
        post(ui, hwnd, kWmActivate, 1, 0, time);
        post(ui, hwnd, kWmSetFocus, 0, 0, time);
        break;
      case InputEventKind::FocusLost:
        post(ui, hwnd, kWmActivate, 0, 0, time);
        post(ui, hwnd, kWmKillFocus, 0, 0, time);
        break;
      default:  // quit, close and anything else
        ui.quit_requested = true;
        post(ui, hwnd, kWmQuit, 0, 0, time);
        break;
    }
  }
}

bool message_wait_step(HandlerEnv& env, GuestContext& ctx, const MessageWait& wait) {
  win32::Call call{env, ctx};
  // Another thread ended the process: this one stops with its code.
  if (std::optional<uint32_t> code = process_of(env.win32).exit_code) {
    call.halt(*code);
    return true;
  }
  try {
    std::optional<uint32_t> answer = get_message_pass(call, wait.msg, Filter{wait.hwnd, wait.min, wait.max});
    // No answer yet: EAX stays as it is and the wait goes on.
    if (!answer) return false;
    // Replaces the provisional 1 that GetMessageA returned when it began the wait.
    ctx.gpr[kEax] = *answer;
  } catch (const win32::GuestFault& f) {
    // A fault while writing the MSG stops the thread; an error recorded earlier is kept. True is
    // returned below, so the wait does not run again.
    ctx.exit_reason = static_cast<uint32_t>(ExitReason::HostTrap);
    if (!env.first_error) env.first_error = RuntimeError::Arena{f.error};
  }
  return true;
}

// Host input is polled on the waiting thread; a posted message raises the wake signal at once.
bool MessageWait::try_complete(HandlerEnv& env, GuestContext& ctx) const { return message_wait_step(env, ctx, *this); }
// This is one millisecond. pump_host_events sets no wake flag, so new input is found by polling.
int64_t MessageWait::slice_ns() const { return 1'000'000; }

}  // namespace kavrin

namespace kavrin::user32 {

// Never waits and makes no WM_QUIT of its own; without a match lpMsg is left unwritten. Only bit 0
// of wRemoveMsg counts, so 3 removes the message and 2 leaves it queued.
uint32_t PeekMessageA(Call& call, uint32_t lpMsg, uint32_t hWnd, uint32_t wMsgFilterMin, uint32_t wMsgFilterMax,
                      uint32_t wRemoveMsg) {
  pump_host_events(call.state(), call.env.start);
  std::optional<GuestMsg> m =
      find_message(ui_of(call.state()), Filter{hWnd, wMsgFilterMin, wMsgFilterMax}, (wRemoveMsg & kPmRemove) != 0);
  if (!m) return 0;
  write_msg(call, lpMsg, *m);
  return 1;
}

uint32_t GetMessageA(Call& call, uint32_t lpMsg, uint32_t hWnd, uint32_t wMsgFilterMin, uint32_t wMsgFilterMax) {
  if (std::optional<uint32_t> answer = get_message_pass(call, lpMsg, Filter{hWnd, wMsgFilterMin, wMsgFilterMax})) {
    return *answer;
  }
  // Checked before waiting, so a bad pointer faults in this call and not in a later pass.
  call.check_writable(lpMsg, kMsgSize);
  sync_of(call.state()).pending_wait = MessageWait(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax);
  return 1;  // replaced when the wait answers
}

uint32_t DispatchMessageA(Call& call, uint32_t lpMsg) {
  const uint32_t hwnd = call.read_u32(lpMsg);
  const uint32_t message = call.read_u32(lpMsg + 4);
  const uint32_t wparam = call.read_u32(lpMsg + 8);
  const uint32_t lparam = call.read_u32(lpMsg + 12);
  return SendMessageA(call, hwnd, message, wparam, lparam);
}

// Runs on the calling thread before returning. The procedure address is passed by value, so the
// procedure may destroy its own window.
uint32_t SendMessageA(Call& call, uint32_t hWnd, uint32_t Msg, uint32_t wParam, uint32_t lParam) {
  auto& windows = ui_of(call.state()).windows;
  auto it = windows.find(hWnd);
  if (it == windows.end() || it->second.window_proc == 0) return 0;
  return call_window_proc(call, it->second.window_proc, hWnd, Msg, wParam, lParam);
}

uint32_t PostMessageA(Call& call, uint32_t hWnd, uint32_t Msg, uint32_t wParam, uint32_t lParam) {
  UiState& ui = ui_of(call.state());
  post(ui, hWnd != 0 ? hWnd : main_window_or_0(ui), Msg, wParam, lParam, ms_since_start(call.env.start));
  sync_of(call.state()).wake = true;  // a GetMessageA waiting on another thread takes it at once
  return 1;
}

uint32_t PostQuitMessage(Call& call, uint32_t nExitCode) {
  UiState& ui = ui_of(call.state());
  // The flag outlives the queued message: once that is taken, a GetMessageA without a match still
  // answers 0 with this exit code.
  ui.quit_requested = true;
  ui.quit_code = nExitCode;
  post(ui, main_window_or_0(ui), kWmQuit, nExitCode, 0, ms_since_start(call.env.start));
  sync_of(call.state()).wake = true;
  return 0;
}

uint32_t DefWindowProcA(Call& call, uint32_t hWnd, uint32_t Msg, uint32_t, uint32_t) {
  if (Msg == kWmClose) post(ui_of(call.state()), hWnd, kWmDestroy, 0, 0, ms_since_start(call.env.start));
  return 0;
}

}  // namespace kavrin::user32
