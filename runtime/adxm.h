// The game's ADX sound-middleware lock and unlock routines, found by their machine code and
// replaced by a host recursive lock that keeps the game's depth variable up to date.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "core/pe.h"

namespace kavrin {

inline constexpr size_t kAdxmLockSize = 69;
inline constexpr size_t kAdxmUnlockSize = 50;

struct AdxmMutex {
  bool active = false;
  std::mutex inner;  // bookkeeping only; never held while guest code runs
  bool boosted = false;
  int32_t saved_nice = 0;
  uint64_t owner = 0;  // thread identity of the holder, 0 when free
  uint32_t depth = 0;
  uint32_t lock_va = 0;
  uint32_t unlock_va = 0;
  uint32_t depth_va = 0;
  std::condition_variable condition;
};

struct AdxmRoutines {
  uint32_t lock_va = 0;
  uint32_t unlock_va = 0;
  uint32_t depth_va = 0;
  bool operator==(const AdxmRoutines&) const = default;
};

// None when KAVRIN_ADXM_MUTEX is exactly "0" or when no lock routine has a matching unlock
// routine in the executable sections of the file.
std::optional<AdxmRoutines> find_adxm_lock_functions(const PeImage& pe);

// Answers the new depth, or 0 when the run is ending and the caller is not the main thread.
uint32_t adxm_lock(AdxmMutex& shim, uint64_t id, uint8_t* base, const std::atomic<bool>& exiting);
// Answers the remaining depth; an unlock by a thread that holds nothing answers 0.
uint32_t adxm_unlock(AdxmMutex& shim, uint64_t id, uint8_t* base);
// Frees the lock entirely when `id` holds it (a thread that ends while holding it).
void adxm_force_release(AdxmMutex& shim, uint64_t id, uint8_t* base);
void adxm_notify_all(AdxmMutex& shim);

}  // namespace kavrin
