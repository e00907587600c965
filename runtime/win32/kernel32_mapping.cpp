// kernel32 file mappings and their views.
#include "runtime/win32/kernel32_mapping.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/host_io.h"
#include "runtime/heap.h"
#include "runtime/win32/errors.h"
#include "runtime/win32/kernel32_directory.h"
#include "runtime/win32/kernel32_state.h"

namespace kavrin::kernel32 {
namespace {

constexpr uint32_t kNoFile = 0xFFFFFFFF;
constexpr uint64_t kViewGranularity = 0x10000;

// The whole file from its start, without moving its file pointer. errno on failure, ENOMEM
// when the bytes cannot be held.
int snapshot(int fd, std::vector<uint8_t>& bytes) {
  try {
    uint64_t at = 0;
    for (;;) {
      if (bytes.size() - at < kViewGranularity) bytes.resize(at + std::max<uint64_t>(at, kViewGranularity));
      const ssize_t k = pread_retrying(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
      if (k < 0) return errno;
      if (k == 0) break;
      at += static_cast<uint64_t>(k);
    }
    bytes.resize(at);
    bytes.shrink_to_fit();
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

}  // namespace

uint32_t CreateFileMappingA(Call& call, uint32_t hFile, uint32_t, uint32_t, uint32_t dwMaximumSizeHigh,
                            uint32_t dwMaximumSizeLow, uint32_t) {
  FileMappingObject mapping;
  if (hFile == kNoFile) {
    // Zero bytes cost nothing until a view holds them: only the length is kept.
    mapping.zero_length = std::max<uint64_t>(uint64_t{dwMaximumSizeHigh} << 32 | dwMaximumSizeLow, 4096);
  } else {
    HandleEntry* entry = object_handle_get(call.state(), hFile);
    FileObject* file = entry ? std::get_if<FileObject>(entry) : nullptr;
    if (!file) {
      call.set_last_error(kErrorInvalidHandle);
      return 0;
    }
    // Never a short snapshot reported as a whole one.
    if (const int error = snapshot(file->fd, mapping.bytes); error != 0) {
      if (error == ENOMEM) {
        call.set_last_error(kErrorNotEnoughMemory);
        return 0;
      }
      return host_failure(call, error, 0);
    }
  }
  const uint32_t handle = alloc_object_handle(call.state(), HandleEntry{std::move(mapping)});
  call.set_last_error(kErrorSuccess);
  return handle;
}

uint32_t MapViewOfFile(Call& call, uint32_t hFileMappingObject, uint32_t, uint32_t, uint32_t dwFileOffsetLow,
                       uint32_t dwNumberOfBytesToMap) {
  HandleEntry* entry = object_handle_get(call.state(), hFileMappingObject);
  FileMappingObject* mapping = entry ? std::get_if<FileMappingObject>(entry) : nullptr;
  if (!mapping) {
    call.set_last_error(kErrorInvalidHandle);
    return 0;
  }
  const uint64_t length = mapping->bytes.empty() ? mapping->zero_length : mapping->bytes.size();
  const uint64_t start = std::min<uint64_t>(dwFileOffsetLow, length);
  const uint64_t n = dwNumberOfBytesToMap;
  const uint64_t end = n != 0 && start + n <= length ? start + n : length;
  const uint64_t len = end - start;
  const uint64_t region = len == 0 ? kViewGranularity : (len + kViewGranularity - 1) / kViewGranularity * kViewGranularity;
  VirtualAllocator& vmem = call.env.vmem;
  std::optional<uint32_t> base;
  if (region <= 0xFFFFFFFF) base = find_free_range(vmem, static_cast<uint32_t>(region));
  if (!base) {
    call.set_last_error(kErrorNotEnoughMemory);
    return 0;
  }
  if (!arena_protect(call.arena(), *base, region, true)) {
    (void)protect_pages(call.arena(), *base, region, PageMode::Decommit);
    call.set_last_error(kErrorNotEnoughMemory);
    return 0;
  }
  vmem.reservations[*base] = static_cast<uint32_t>(region);
  // Freshly committed pages are zero, so a view of a mapping without a file is done.
  if (!mapping->bytes.empty() && len != 0) std::memcpy(call.arena().host(*base), mapping->bytes.data() + start, len);
  mapping_of(call.state()).mapped_views[*base] = static_cast<uint32_t>(region);
  call.set_last_error(kErrorSuccess);
  return *base;
}

uint32_t UnmapViewOfFile(Call& call, uint32_t lpBaseAddress) {
  auto& views = mapping_of(call.state()).mapped_views;
  auto view = views.find(lpBaseAddress);
  if (view == views.end()) return 1;
  const uint32_t region = view->second;
  views.erase(view);
  // Only the view's own reservation: its range may have been released and handed out again.
  VirtualAllocator& vmem = call.env.vmem;
  auto it = vmem.reservations.find(lpBaseAddress);
  if (it != vmem.reservations.end() && it->second == region) {
    (void)virtual_free(vmem, call.arena(), lpBaseAddress, 0, kMemRelease);
  }
  return 1;
}

void forget_mapped_view(Win32State& state, uint32_t base) { mapping_of(state).mapped_views.erase(base); }

}  // namespace kavrin::kernel32
