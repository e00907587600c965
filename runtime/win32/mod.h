// The state every import handler shares behind the runtime state lock: the kernel object handle
// table and the C runtime's buffered host files, and one part per area, declared in the area's
// `*_state.h` header (which declares no handler). A handler file includes its area's state
// header, not this one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "d3d8/context.h"
#include "runtime/options.h"
#include "runtime/system_layer.h"
#include "runtime/win32/binkw32_state.h"
#include "runtime/win32/d3d8_state.h"
#include "runtime/win32/dinput8_state.h"
#include "runtime/win32/dsound_state.h"
#include "runtime/win32/kernel32_state.h"
#include "runtime/win32/msvcrt_state.h"
#include "runtime/win32/user32_state.h"

namespace kavrin {

// The state behind the runtime state lock that every handler shares: the kernel object handle
// table and the C runtime's host files, then one part per area, each owned by its area. It is the
// Windows layer the runtime core holds.
struct Win32State final : SystemLayer {
  Win32State& state() override { return *this; }
  bool traces_imports() const override { return options.trace_imports; }
  AfterCall take_after_call() override;
  void call_com(HandlerEnv& env, GuestContext& ctx, uint32_t interface_id, uint32_t method) override;
  std::optional<std::string_view> com_interface_name(uint32_t interface_id) const override;
  void thread_started(uint32_t handle, std::optional<uint64_t> slot, uint32_t host_tid) override;
  std::optional<int32_t> start_priority(uint32_t handle) override;
  void thread_finished(uint32_t handle, uint32_t exit_code) override;
  bool signal_timer_event(uint32_t handle, TimerAction action) override;

  RuntimeOptions options;
  std::unordered_map<uint32_t, HandleEntry> handles;
  uint32_t next_handle = kFirstObjectHandle;
  std::unordered_map<uint32_t, HostFile> crt_files;  // by guest FILE address

  ProcessPart process;
  SyncPart sync;
  ThreadPart threads;
  TimePart time;
  DirectoryPart directory;
  MappingPart mapping;
  CrtStartupPart crt_startup;
  CrtStringPart crt_string;
  CrtMathPart crt_math;
  UiState ui;
  DirectInputPart dinput;
  D3d8Context d3d8;
  std::vector<uint32_t> d3d8_sdk_versions;  // of every Direct3DCreate8 call
  uint64_t presented_frames = 0;
  BinkPart bink;
  SoundState sound;  // last: its audio device stops before the rest goes
};

std::unique_ptr<Win32State> win32_state_new(const RuntimeOptions& options);

}  // namespace kavrin
