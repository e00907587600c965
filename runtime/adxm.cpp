// The sound middleware's lock routines found by their code and replaced by a host lock.
#include "runtime/adxm.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/environment.h"

namespace kavrin {

namespace {

// One byte of a routine's pattern: a fixed value, or part of a captured or ignored field.
struct PatternPiece {
  size_t offset;
  std::initializer_list<uint8_t> bytes;
};

// Captured 4-byte fields: the depth variable L, the two function pointers M and N and the two
// data cells O and P.
struct AdxmFields {
  uint32_t l = 0, m = 0, n = 0, o = 0, p = 0;
  bool operator==(const AdxmFields&) const = default;
};

bool bytes_at(std::span<const uint8_t> code, const PatternPiece& piece) {
  size_t at = piece.offset;
  for (uint8_t b : piece.bytes) {
    if (code[at++] != b) return false;
  }
  return true;
}

bool all_at(std::span<const uint8_t> code, std::initializer_list<PatternPiece> pieces) {
  for (const PatternPiece& piece : pieces) {
    if (!bytes_at(code, piece)) return false;
  }
  return true;
}

// `code` holds at least kAdxmLockSize bytes.
std::optional<AdxmFields> match_lock(std::span<const uint8_t> code) {
  bool fixed = all_at(code, {{0, {0xA1}},
                             {5, {0x85, 0xC0, 0x75, 0x35, 0x56, 0x57, 0xFF, 0x15}},
                             {17, {0x8B, 0xF0, 0x56, 0xFF, 0x15}},
                             {26, {0x8B, 0xF8, 0xA1}},
                             {33, {0x50, 0x56, 0xFF, 0x15}},
                             {41, {0x8B, 0x0D}},
                             {47, {0x89, 0x3D}},
                             {53, {0x51, 0xFF, 0x15}},
                             {60, {0x5F, 0x5E, 0xFF, 0x05}},
                             {68, {0xC3}}});
  if (!fixed) return std::nullopt;
  AdxmFields f{load_le32(&code[1]), load_le32(&code[13]), load_le32(&code[37]), load_le32(&code[43]),
               load_le32(&code[49])};
  if (load_le32(&code[64]) != f.l) return std::nullopt;
  return f;
}

// `code` holds at least kAdxmUnlockSize bytes.
std::optional<AdxmFields> match_unlock(std::span<const uint8_t> code) {
  bool fixed = all_at(code, {{0, {0xA1}},
                             {5, {0x48, 0xA3}},
                             {11, {0x75, 0x24, 0x56, 0xFF, 0x15}},
                             {20, {0x8B, 0xF0, 0xA1}},
                             {27, {0x50, 0xFF, 0x15}},
                             {34, {0x8B, 0x0D}},
                             {40, {0x51, 0x56, 0xFF, 0x15}},
                             {48, {0x5E, 0xC3}}});
  if (!fixed) return std::nullopt;
  AdxmFields f{load_le32(&code[1]), load_le32(&code[16]), load_le32(&code[44]), load_le32(&code[23]),
               load_le32(&code[36])};
  if (load_le32(&code[7]) != f.l) return std::nullopt;
  return f;
}

struct CodeSection {
  uint32_t address;
  std::span<const uint8_t> bytes;
};

uint32_t saturating_add(uint32_t a, uint64_t b) {
  uint64_t sum = uint64_t(a) + b;
  return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(sum);
}

// The executable sections' raw bytes as the file holds them; the mapped image is not consulted.
std::vector<CodeSection> executable_sections(const PeImage& pe) {
  std::vector<CodeSection> out;
  const size_t file_size = pe.data.size();
  for (const PeSection& s : pe.sections) {
    if (!s.executable()) continue;
    CodeSection section{saturating_add(pe.image_base, s.virtual_address), {}};
    if (s.raw_offset < file_size && s.raw_size != 0) {
      size_t length = std::min<size_t>(s.raw_size, file_size - s.raw_offset);
      section.bytes = std::span<const uint8_t>(pe.data.data() + s.raw_offset, length);
    }
    out.push_back(section);
  }
  return out;
}

// The first offset from `from` at which a routine of `size` bytes could start within `bytes`:
// both routines open with A1 (mov eax, [moffs32]), which memchr finds far faster than a test of
// every byte. `bytes.size()` when there is none.
size_t next_start(std::span<const uint8_t> bytes, size_t from, size_t size) {
  if (bytes.size() < size || from > bytes.size() - size) return bytes.size();
  const void* at = std::memchr(bytes.data() + from, 0xA1, bytes.size() - size + 1 - from);
  return at == nullptr ? bytes.size() : size_t(static_cast<const uint8_t*>(at) - bytes.data());
}

std::optional<uint32_t> find_unlock(const std::vector<CodeSection>& sections, const AdxmFields& lock) {
  for (const CodeSection& s : sections) {
    for (size_t k = next_start(s.bytes, 0, kAdxmUnlockSize); k < s.bytes.size();
         k = next_start(s.bytes, k + 1, kAdxmUnlockSize)) {
      auto fields = match_unlock(s.bytes.subspan(k, kAdxmUnlockSize));
      if (fields && *fields == lock) return saturating_add(s.address, k);
    }
  }
  return std::nullopt;
}

// The calling thread's nice value; none when it cannot be read.
std::optional<int32_t> own_nice() {
  errno = 0;
  int value = getpriority(PRIO_PROCESS, 0);
  if (value == -1 && errno != 0) return std::nullopt;
  return value;
}

void store_depth(const AdxmMutex& shim, uint8_t* base, uint32_t value) {
  if (base == nullptr) return;
  std::memcpy(base + shim.depth_va, &value, 4);
}

void restore_nice(bool boosted, int32_t saved_nice) {
  if (boosted) setpriority(PRIO_PROCESS, 0, saved_nice);
}

}  // namespace


std::optional<AdxmRoutines> find_adxm_lock_functions(const PeImage& pe) {
  if (!adxm_shim_flag()) return std::nullopt;
  const std::vector<CodeSection> sections = executable_sections(pe);
  for (const CodeSection& s : sections) {
    for (size_t j = next_start(s.bytes, 0, kAdxmLockSize); j < s.bytes.size();
         j = next_start(s.bytes, j + 1, kAdxmLockSize)) {
      auto lock = match_lock(s.bytes.subspan(j, kAdxmLockSize));
      if (!lock) continue;
      if (auto unlock = find_unlock(sections, *lock)) {
        return AdxmRoutines{saturating_add(s.address, j), *unlock, lock->l};
      }
    }
  }
  return std::nullopt;
}

uint32_t adxm_lock(AdxmMutex& shim, uint64_t id, uint8_t* base, const std::atomic<bool>& exiting) {
  std::unique_lock<std::mutex> lock(shim.inner);
  while (shim.owner != 0 && shim.owner != id && !exiting.load()) shim.condition.wait(lock);
  if (exiting.load() && id != 1) return 0;
  const uint32_t previous = shim.depth;
  shim.owner = id;
  if (shim.depth != 0xFFFFFFFF) ++shim.depth;
  store_depth(shim, base, shim.depth);
  if (previous == 0) {
    std::optional<int32_t> nice = own_nice();
    shim.boosted = nice && *nice >= -18 && setpriority(PRIO_PROCESS, 0, -19) == 0;
    shim.saved_nice = nice.value_or(0);
  }
  return shim.depth;
}

uint32_t adxm_unlock(AdxmMutex& shim, uint64_t id, uint8_t* base) {
  std::unique_lock<std::mutex> lock(shim.inner);
  if (shim.owner != id || shim.depth == 0) return 0;
  --shim.depth;
  store_depth(shim, base, shim.depth);
  if (shim.depth != 0) return shim.depth;
  shim.owner = 0;
  const bool boosted = std::exchange(shim.boosted, false);
  const int32_t saved = shim.saved_nice;
  lock.unlock();
  restore_nice(boosted, saved);
  shim.condition.notify_one();
  return 0;
}

void adxm_force_release(AdxmMutex& shim, uint64_t id, uint8_t* base) {
  std::unique_lock<std::mutex> lock(shim.inner);
  if (shim.owner != id) return;
  shim.depth = 0;
  shim.owner = 0;
  const bool boosted = std::exchange(shim.boosted, false);
  const int32_t saved = shim.saved_nice;
  store_depth(shim, base, 0);
  lock.unlock();
  restore_nice(boosted, saved);
  shim.condition.notify_all();
}

void adxm_notify_all(AdxmMutex& shim) {
  std::lock_guard<std::mutex> lock(shim.inner);
  shim.condition.notify_all();
}

}  // namespace kavrin
