// Loading the executable and its AOT image into a runtime.
#include "runtime/runtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/host_io.h"
#include "runtime/options.h"
#include "runtime/settings.h"

namespace kavrin {

std::atomic<bool> g_split_workers{false};

namespace {

timespec monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

}  // namespace

Result<std::vector<uint8_t>, RuntimeError> read_exe_file(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return err(RuntimeError::Io{std::strerror(bytes.error())});
  return std::move(*bytes);
}

// The mutex is held as long as the returned object lives; a discarded result unlocks at once.
std::unique_lock<std::mutex> state_lock(RuntimeState& state) {
  return std::unique_lock<std::mutex>(state.state);
}

// Each failing step returns its own error, and the locals release whatever was built so far.
Result<LoadedRuntime, RuntimeError> runtime_load_with(std::vector<uint8_t> exe_bytes, const std::string& aot_path,
                                                     ImportRegistry registry, const MakeSystemLayer& make_layer) {
  auto pe = parse_pe32(std::move(exe_bytes));
  if (!pe) return err(RuntimeError::Pe{pe.error()});
  auto aot = load_aot_image(aot_path);
  if (!aot) return err(RuntimeError::Loader{aot.error()});
  // The compiled code belongs to one exact executable, so a differing hash is refused before any
  // memory is reserved.
  if (aot->header.source_sha1 != pe->sha1) {
    return err(RuntimeError::Loader{LoaderError::Sha1Mismatch{}});
  }
  auto arena = arena_new();
  if (!arena) return err(RuntimeError::Arena{arena.error()});
  if (auto mapped = map_image(*arena, *pe, pe->data); !mapped) return err(RuntimeError::Arena{mapped.error()});
  if (auto teb = setup_teb_peb(*arena, pe->image_base); !teb) return err(RuntimeError::Arena{teb.error()});

  auto rs = std::make_shared<RuntimeState>();
  rs->aot = std::move(*aot);
  rs->registry = std::move(registry);
  rs->arena = std::move(*arena);
  // Read from rs->arena because the local arena has just been moved from.
  rs->arena_base = rs->arena.base;
  rs->image_base = pe->image_base;
  rs->win32 = make_layer();
  // call_va turns a thunk address back into an index, with index 3 at kImportThunkBase + 12, so
  // the count is bounded before binding.
  if (pe->imports.size() > kMaxImports) return err(RuntimeError::ImportCount{pe->imports.size()});
  if (auto bound = bind_imports(*rs, *pe); !bound) return err(bound.error());
  std::optional<AdxmRoutines> adxm = find_adxm_lock_functions(*pe);
  if (adxm) {
    if (perf_enabled()) {
      std::fprintf(stderr, "[kavrin-rt] CRI ADXM_Lock mutex shim active: lock=0x%08x unlock=0x%08x depth=0x%08x\n",
                   adxm->lock_va, adxm->unlock_va, adxm->depth_va);
    }
    // Once active, call_va sends transfers to lock_va or unlock_va to adxm_call instead of looking
    // up compiled code.
    rs->adxm.active = true;
    rs->adxm.lock_va = adxm->lock_va;
    rs->adxm.unlock_va = adxm->unlock_va;
    rs->adxm.depth_va = adxm->depth_va;
  }
  g_split_workers = adxm && split_workers_flag();
  // Zero point of the guest's rdtsc, which counts nanoseconds: 5 s later it gives EDX 1, EAX
  // 705032704. Taken last, so loading time is not counted.
  rs->start = monotonic_now();
  return LoadedRuntime{std::move(*pe), std::move(rs)};
}


}  // namespace kavrin
