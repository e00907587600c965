// "d3d8.dll" Direct3DCreate8, the router's rows of the six Direct3D interfaces, each calling its
// typed method of the Direct3D library, and the library's view of guest memory.
#include "runtime/win32/d3d8.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "core/guest_map.h"
#include "d3d8/com_rows.h"
#include "d3d8/context.h"
#include "d3d8/direct3d8.h"
#include "d3d8/gles3_backend.h"
#include "runtime/threads.h"
#include "runtime/win32/d3d8_state.h"
#include "runtime/win32/handler.h"
#include "runtime/win32/kernel32_state.h"
#include "runtime/win32/program.h"
#include "runtime/win32/user32_state.h"
#include "runtime/write_watch.h"

namespace kavrin {

// ---- Guest memory view ----------------------------------------------------------------------

namespace {

// Windows hands out address space in 64 KiB steps; reserve_region rounds its reservations up to
// the same step.
constexpr uint64_t kReservationGranule = 0x10000;
// ERROR_NOT_ENOUGH_MEMORY, which Direct3DCreate8 leaves as the last error when it has no object to
// return.
constexpr uint32_t kErrorNotEnoughMemory = 8;

// T appears only in the return type, so each caller has to name it; the error crosses over as
// text.
template <typename T>
MemResult<T> arena_failure(const ArenaError& e) {
  return err(e.message());
}
template <typename T>
MemResult<T> heap_failure(const HeapError& e) {
  return err(e.message());
}

}  // namespace

// The span points straight into the arena, so later guest writes show through it and it is good
// only while the pages stay mapped. A zero length succeeds for any address, even 0, because
// nothing is checked.
MemResult<std::span<const uint8_t>> GuestMemoryAdapter::slice(uint32_t address, uint64_t length) const {
  if (length == 0) return std::span<const uint8_t>{};
  auto checked = arena_check_mapped(arena_, address, length);
  if (!checked) return arena_failure<std::span<const uint8_t>>(checked.error());
  return std::span<const uint8_t>(arena_.host(address), length);
}

// Copies what slice() shows, for callers that must keep the bytes after guest memory changes.
MemResult<std::vector<uint8_t>> GuestMemoryAdapter::read_vec(uint32_t address, uint64_t length) const {
  auto view = slice(address, length);
  if (!view) return err(view.error());
  return std::vector<uint8_t>(view->begin(), view->end());
}

MemResult<Unit> GuestMemoryAdapter::read_into(uint32_t address, std::span<uint8_t> destination) const {
  auto view = slice(address, destination.size());
  if (!view) return err(view.error());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!view->empty()) std::memcpy(destination.data(), view->data(), view->size());
  return Unit{};
}

MemResult<uint32_t> GuestMemoryAdapter::read_u32(uint32_t address) const {
  auto value = arena_read_u32(arena_, address);
  if (!value) return arena_failure<uint32_t>(value.error());
  return *value;
}

MemResult<int32_t> GuestMemoryAdapter::read_i32(uint32_t address) const {
  auto value = read_u32(address);
  if (!value) return err(value.error());
  return static_cast<int32_t>(*value);
}

// Reinterprets the bits and does not convert the number: 0x3F800000 reads as 1.0f.
MemResult<float> GuestMemoryAdapter::read_f32(uint32_t address) const {
  auto value = read_u32(address);
  if (!value) return err(value.error());
  return std::bit_cast<float>(*value);
}

MemResult<Unit> GuestMemoryAdapter::write_bytes(uint32_t address, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return Unit{};
  // The whole range is checked before the first byte is copied, so a refused write leaves guest
  // memory as it was.
  auto checked = arena_check_writable(arena_, address, bytes.size());
  if (!checked) return arena_failure<Unit>(checked.error());
  // A write-watched page faults here and is marked written, as a guest write would be.
  std::memcpy(arena_.host(address), bytes.data(), bytes.size());
  return Unit{};
}

// The typed writes all end in write_bytes, so they share its range check and its effect on watched
// pages.
MemResult<Unit> GuestMemoryAdapter::write_u32(uint32_t address, uint32_t value) {
  uint8_t bytes[4];
  std::memcpy(bytes, &value, 4);
  return write_bytes(address, bytes);
}

MemResult<Unit> GuestMemoryAdapter::write_i32(uint32_t address, int32_t value) {
  return write_u32(address, static_cast<uint32_t>(value));
}

MemResult<Unit> GuestMemoryAdapter::write_f32(uint32_t address, float value) {
  return write_u32(address, std::bit_cast<uint32_t>(value));
}

MemResult<Unit> GuestMemoryAdapter::zero_bytes(uint32_t address, uint64_t length) {
  if (length == 0) return Unit{};
  auto zeroed = arena_zero(arena_, address, length);
  if (!zeroed) return arena_failure<Unit>(zeroed.error());
  return Unit{};
}

// The block belongs to the guest heap and goes back through free_guest. Memory from reserve_region
// is booked in vmem_ instead and needs release_region.
MemResult<uint32_t> GuestMemoryAdapter::alloc_guest(uint64_t size, bool zero) {
  auto block = heap_alloc(heap_, arena_, size, zero);
  if (!block) return heap_failure<uint32_t>(block.error());
  return *block;
}

MemResult<Unit> GuestMemoryAdapter::free_guest(uint32_t address) {
  auto freed = heap_free(heap_, arena_, address);
  if (!freed) return heap_failure<Unit>(freed.error());
  return Unit{};
}

// Gives the base and the usable length, not the length reserved. With 4096-byte host pages a size
// of 5000 yields 8192 usable bytes inside a 65536-byte reservation.
MemResult<std::pair<uint32_t, uint64_t>> GuestMemoryAdapter::reserve_region(uint64_t size) {
  // Rounding to the host's page, where that is larger than 4096, keeps two regions from sharing a
  // page, which matters because write watching works by page faults.
  const uint64_t page = std::max<uint64_t>(arena_.host_page_size, 4096);
  const uint64_t wanted = std::max(size, page);
  // Turning away huge sizes first keeps the rounding sums below from wrapping around. A size of 0
  // has already become one page.
  if (wanted > kGuestSpaceSize) return heap_failure<std::pair<uint32_t, uint64_t>>(HeapError(HeapError::Exhausted{}));
  const uint64_t usable = (wanted + page - 1) / page * page;
  const uint64_t reservation = (usable + kReservationGranule - 1) / kReservationGranule * kReservationGranule;
  std::optional<uint32_t> base;
  // Rounding can carry a size just under the limit up to it, so both results are tested again
  // before the reservation is narrowed to 32 bits.
  if (usable < kGuestSpaceSize && reservation < kGuestSpaceSize) base = find_free_range(vmem_, uint32_t(reservation));
  if (!base) return heap_failure<std::pair<uint32_t, uint64_t>>(HeapError(HeapError::Exhausted{}));
  // Entered under its base, the address release_region later passes to virtual_free; a failed
  // commit has to take the entry out again.
  vmem_.reservations[*base] = uint32_t(reservation);
  auto committed = arena_protect(arena_, *base, reservation, true);
  if (!committed) {
    // Nothing half-made stays behind.
    vmem_.reservations.erase(*base);
    return heap_failure<std::pair<uint32_t, uint64_t>>(HeapError::from(committed.error()));
  }
  return std::pair<uint32_t, uint64_t>{*base, usable};
}

// The watch is dropped while the pages are still committed, then the region is freed. The length
// serves only the watch: a release takes the whole reservation and so passes size 0.
MemResult<Unit> GuestMemoryAdapter::release_region(uint32_t address, uint64_t length) {
  if (length != 0 && arena_is_committed(arena_, address, length)) kavrin::unwatch_writes(arena_, address, length);
  auto freed = virtual_free(vmem_, arena_, address, 0, kMemRelease);
  if (!freed) return heap_failure<Unit>(freed.error());
  return Unit{};
}

bool GuestMemoryAdapter::watch_writes(uint32_t address, uint64_t length) {
  // The kavrin:: prefix is needed, since the bare name would find this member and call itself.
  return kavrin::watch_writes(arena_, address, length);
}

std::optional<bool> GuestMemoryAdapter::is_written(uint32_t address, uint64_t length) const {
  return kavrin::is_written(arena_, address, length);
}

void GuestMemoryAdapter::unwatch_writes(uint32_t address, uint64_t length) {
  kavrin::unwatch_writes(arena_, address, length);
}

// ---- The interfaces ---------------------------------------------------------------------------

namespace {

// run_d3d8_method compares against these two slots, the methods that need runtime work before or
// after the library call.
constexpr uint32_t kPresentSlot = slot_index(DeviceSlot::Present);
constexpr uint32_t kCreateDeviceSlot = slot_index(Direct3D8Slot::CreateDevice);
// CreateDevice's hFocusWindow: after `this`, Adapter and DeviceType.
constexpr uint32_t kFocusWindowWord = 3;

// After a Present that returned: count the frame, let scripted keys act on it, and end the run
// once --max-frames frames were shown.
void after_present(HandlerEnv& env, GuestContext& ctx) {
  Win32State& w = env.win32;
  // Counted before the keys are injected, because inject_script_keys reads the new number through
  // presented_frames.
  const uint64_t frames = count_presented_frame(w);
  inject_script_keys(env);
  const std::optional<uint64_t>& max_frames = win32::options_of(w).max_frames;
  if (max_frames && frames >= *max_frames) {
    // Reaching the limit is a normal end, so the exit code is set to 0 before the thread halts. A
    // limit of 1 stops after the first Present.
    process_of(w).exit_code = 0;
    stop_thread(ctx, ExitReason::Halt, 0);
  }
}

// The trace line of a method that returned.
void trace_method(uint32_t interface_id, uint32_t slot, uint32_t self, uint32_t result) {
  const std::string_view iface = interface_name(interface_id);
  // Interface ids start at 1 and the table at 0. Rows are looked up by slot, so their order must
  // be the vtable's.
  const std::string_view method = kDirect3DInterfaces[interface_id - 1]->rows[slot].name;
  std::fprintf(stderr, "[d3d8] %.*s::%.*s(this=0x%08x, ...) -> 0x%08x\n", int(iface.size()), iface.data(),
               int(method.size()), method.data(), self, result);
}

// One Direct3D method: its words off the guest stack, the backend made before CreateDevice, the
// object `this` names, the typed method, then the pops and EAX, and after a Present the frame's
// count.
void run_d3d8_method(HandlerResult& result, HandlerEnv& env, GuestContext& ctx, uint32_t interface_id, uint32_t slot,
                     uint32_t words_popped, MethodResult (*invoke)(D3dCall&, std::span<const uint32_t>)) {
  // d3d8_method asserts at compile time that a method has at most 16 words, so the loop below
  // cannot run past the array. Word 0 is `this`.
  std::array<uint32_t, 16> words;
  for (uint32_t i = 0; i < words_popped; ++i) {
    auto word = stack_arg(ctx, env.arena, i);
    if (!word) return result.fail(word.error());
    words[i] = *word;
  }
  // Has to come before the typed method, so that the device is created on the GLES backend when
  // one can be had.
  if (interface_id == kIidDirect3D8 && slot == kCreateDeviceSlot) create_graphics_backend(env.win32, words[kFocusWindowWord]);
  GuestMemoryAdapter memory(env.arena, env.heap, env.vmem);
  D3d8Context& d3d8 = d3d8_of(env.win32);
  auto handle = object_handle(memory, interface_id, words[0]);
  // A failure here or in the typed method fails the handler itself; an HRESULT, even an error
  // code, travels in the answer and reaches the guest.
  if (!handle) return result.fail(RuntimeError::HandlerFailed{handle.error()});
  D3dCall call{d3d8, memory, words[0], *handle};
  auto answer = invoke(call, std::span(words.data(), words_popped));
  if (!answer) return result.fail(RuntimeError::HandlerFailed{answer.error()});
  if (d3d8.trace) trace_method(interface_id, slot, words[0], *answer);
  // Under stdcall the callee removes its arguments, so exactly the words read above are popped.
  auto returned = stdcall_return(ctx, env.arena, words_popped, *answer);
  if (!returned) return result.fail(returned.error());
  // Runs once the guest's return is in place. The HRESULT is not looked at, so a Present that
  // answers an error code counts as a frame too.
  if (interface_id == kIidDevice8 && slot == kPresentSlot) after_present(env, ctx);
}

// Turns the compile-time id, slot and method into a plain handler for the router; the shared work
// stays in run_d3d8_method, so each instance is only a thin call.
template <uint32_t kIid, uint32_t kSlot, auto F>
void d3d8_method(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  static_assert(method_words<F>() <= 16);
  run_d3d8_method(result, env, ctx, kIid, kSlot, method_words<F>(), &invoke_method<F>);
}

// The router's row of a typed method of the interface kIid.
template <uint32_t kIid>
struct RouterRows {
  template <auto F, uint32_t kSlot>
  static constexpr win32::ComRow row(std::string_view name) {
    return win32::ComRow{name, &d3d8_method<kIid, kSlot, F>, method_words<F>()};
  }
};

// One table per interface id, built at compile time with static lifetime.
template <uint32_t kIid>
constexpr auto kRows = d3d8_rows<RouterRows<kIid>, kIid>();

// By interface id from 1, as d3d8.h declares them.
constexpr Guid kIids[kInterfaceCount] = {
    make_guid(0x1DD9E8DA, 0x1C77, 0x4D40, {0xB0, 0xCF, 0x98, 0xFE, 0xFD, 0xFF, 0x95, 0x12}),
    make_guid(0x7385E5DF, 0x8FE8, 0x41D5, {0x86, 0xB6, 0xD7, 0xB4, 0x85, 0x47, 0xB6, 0xCF}),
    make_guid(0xE4CDD575, 0x2866, 0x4F01, {0xB1, 0x2E, 0x7E, 0xEC, 0xE1, 0xEC, 0x93, 0x58}),
    make_guid(0xB96EEBCA, 0xB326, 0x4EA5, {0x88, 0x2F, 0x2F, 0xF5, 0xBA, 0xE0, 0x21, 0xDD}),
    make_guid(0x8AEEEAC7, 0x05F9, 0x44D4, {0xB5, 0x91, 0x00, 0x0B, 0x0D, 0xF1, 0xCB, 0x95}),
    make_guid(0x0E689C9A, 0x053D, 0x44A0, {0x9D, 0x92, 0xDB, 0x0E, 0x3D, 0x75, 0x0F, 0x86}),
};

template <size_t... I>
constexpr std::array<win32::ComInterface, kInterfaceCount> interfaces(std::index_sequence<I...>) {
  // Index 0 becomes interface id 1 with kIids[0] and kRows<1>, and so on, so the GUID list must
  // keep the order of the ids.
  return {win32::ComInterface{interface_name(I + 1), kIids[I], I + 1, kRows<I + 1>}...};
}
constexpr auto kInterfaces = interfaces(std::make_index_sequence<kInterfaceCount>{});

}  // namespace

const win32::ComInterface* const kDirect3DInterfaces[kInterfaceCount] = {
    &kInterfaces[0], &kInterfaces[1], &kInterfaces[2], &kInterfaces[3], &kInterfaces[4], &kInterfaces[5]};

// ---- Direct3DCreate8 and the backend --------------------------------------------------------

void create_graphics_backend(Win32State& w, uint32_t hwnd) {
  const RuntimeOptions& options = win32::options_of(w);
  const UiState& ui = ui_of(w);
  if (options.headless) return;
  // Tried at Direct3DCreate8 and again at CreateDevice: a GLES backend already in place is kept,
  // while an earlier attempt that found no window or context gets another chance.
  if (backend_as<d3d8::Gles3GraphicsBackend>(*d3d8_of(w).backend)) return;
  SdlPlatform* platform = ui.platform.get();
  SdlWindow* window = nullptr;
  auto named = ui.windows.find(hwnd);
  // A handle that is 0, unknown or without a host window falls through to the first host window.
  if (hwnd != 0 && named != ui.windows.end() && named->second.host) {
    if (!platform) return;
    window = named->second.host;
  } else {
    if (!platform || platform->windows.empty()) return;
    window = platform->windows.front();
  }
  auto context = create_gl_context(*platform, window);
  if (!context) return;
  std::optional<std::string> cache_path = options.shader_cache;
  // Threads the GL driver starts while loading belong on the helper CPUs.
  pin_helper_thread();
  auto made = d3d8::gles3_backend_new(context->get_proc_address, std::move(context->surface), std::move(cache_path));
  // Restored before the result is tested, so a failed init does not leave the main thread pinned
  // as a helper.
  pin_main_thread();
  if (!made) {
    std::fprintf(stderr, "[d3d8] GLES 3.0 backend init failed, falling back to NullBackend: %s\n", made.error().c_str());
    return;
  }
  (*made)->aspect_mode = options.aspect;
  // Destroys the backend held until now; the early returns above leave it in use.
  d3d8_of(w).backend = std::make_unique<d3d8::Gles3GraphicsBackend>(std::move(*made));
}

void Direct3DCreate8(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  auto sdk_version = stack_arg(ctx, env.arena, 0);
  if (!sdk_version) return result.fail(sdk_version.error());
  note_d3d8_sdk_version(env.win32, *sdk_version);
  // No focus window is known yet, so the first host window is taken.
  create_graphics_backend(env.win32, 0);
  GuestMemoryAdapter memory(env.arena, env.heap, env.vmem);
  auto object = direct3d_create8(d3d8_of(env.win32), memory, *sdk_version);
  // Failure to create the object is an answer for the guest, a null pointer with the last error
  // set, and does not fail the handler.
  env.last_error = object ? 0 : kErrorNotEnoughMemory;
  auto returned = stdcall_return(ctx, env.arena, 1, object ? *object : 0);
  if (!returned) result.fail(returned.error());
}

void register_d3d8_handlers(ImportRegistry& registry) {
  registry_insert(registry, make_import_key("d3d8.dll", "Direct3DCreate8"), Direct3DCreate8);
}

}  // namespace kavrin
