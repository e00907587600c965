// What the runtime core asks of the Windows layer (runtime/win32/), which owns the kernel objects,
// the handler tables and the Direct3D device. The core holds one SystemLayer per run, hands its
// state to every handler and never looks inside: the waits a handler leaves complete themselves,
// thread and timer starts arrive as plain requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/guest_abi.h"
#include "runtime/imports.h"

namespace kavrin {

// A blocking request a handler left for after its call. The thread's frame only loops and
// sleeps; the wait decides, under the state lock, whether it is over.
class DeferredWait {
 public:
  virtual ~DeferredWait() = default;
  // Under the state lock: true when the wait is over, with EAX and the waited-for object
  // updated as the wait's own rules say.
  virtual bool try_complete(HandlerEnv& env, GuestContext& ctx) const = 0;
  // The longest sleep between two checks.
  virtual int64_t slice_ns() const = 0;
  // How long it may last before it gives up with EAX as the handler left it; none: until done.
  virtual std::optional<uint32_t> timeout_ms() const { return std::nullopt; }
  // A zero-length sleep: a short back-off without the lock instead of any check.
  virtual bool yields() const { return false; }
};

struct ThreadStartRequest {
  uint32_t handle = 0;
  uint32_t start_address = 0;
  uint32_t parameter = 0;
  uint32_t stack_top = 0;
  uint32_t thread_block = 0;
};

// What a timer does at its deadline: call its TimeProc, or set or pulse the event whose handle
// stands in its place.
enum class TimerAction : uint8_t { Call, SetEvent, PulseEvent };

struct TimerStartRequest {
  std::shared_ptr<std::atomic<bool>> cancel;
  uint32_t id = 0;
  uint32_t delay = 0;
  uint32_t callback = 0;  // the TimeProc, or the event handle
  uint32_t user_value = 0;
  bool periodic = false;
  TimerAction action = TimerAction::Call;
};

// What a handler left for after its call: taken out under the lock, carried out without it.
struct AfterCall {
  std::unique_ptr<DeferredWait> wait;
  std::vector<ThreadStartRequest> starts;
  std::vector<TimerStartRequest> timer_starts;
  std::vector<uint32_t> timer_kills;
  std::vector<uint64_t> resumes;
  bool wake = false;

  bool has_wait() const { return wait != nullptr; }
  bool empty() const {
    return !has_wait() && !wake && starts.empty() && timer_starts.empty() && timer_kills.empty() && resumes.empty();
  }
};

class SystemLayer {
 public:
  virtual ~SystemLayer() = default;

  // The state every handler shares, behind the runtime state lock.
  virtual Win32State& state() = 0;
  // --trace-imports: every import call is written to stderr.
  virtual bool traces_imports() const = 0;
  // Each of the following runs with the state lock held.
  // What the last handler left for after its call, taken out.
  virtual AfterCall take_after_call() = 0;
  // One COM method of a guest object, with its arguments on the guest stack.
  virtual void call_com(HandlerEnv& env, GuestContext& ctx, uint32_t interface_id, uint32_t method) = 0;
  // The name of the COM interface with the id; none for an id of no interface. Needs no lock.
  virtual std::optional<std::string_view> com_interface_name(uint32_t interface_id) const = 0;
  // A guest thread's host thread runs: its slot and host thread id.
  virtual void thread_started(uint32_t handle, std::optional<uint64_t> slot, uint32_t host_tid) = 0;
  // The priority a started thread runs at; none while it is still suspended.
  virtual std::optional<int32_t> start_priority(uint32_t handle) = 0;
  // The thread runs no more guest code: its object records the end.
  virtual void thread_finished(uint32_t handle, uint32_t exit_code) = 0;
  // An event timer's deadline: sets or pulses the event; false when the handle is no event.
  virtual bool signal_timer_event(uint32_t handle, TimerAction action) = 0;
};

}  // namespace kavrin
