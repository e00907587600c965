// The few msvcp70 basic_string members the game imports, over the guest heap.
#include <algorithm>
#include <cstring>

#include "runtime/heap.h"
#include "runtime/win32/extra.h"

namespace kavrin::msvcp70 {

namespace {

// Keeps guest string objects in one layout, where the capacity word decides how offset 4 is read:
// up to 15 it holds the characters themselves, above that a pointer to a guest heap block.
// Construction and copying both end in write_guest_std_string, which treats the object as raw
// storage and releases nothing it held before. Copying and comparing first bring the guest text
// into host strings through read_guest_std_string.
constexpr uint32_t kInlineCapacity = 15;
constexpr uint64_t kStringLimit = 65536;
// Field offsets of the basic_string object.
constexpr uint32_t kBufferOffset = 4;  // inline characters, or the heap pointer
constexpr uint32_t kSizeOffset = 20;
constexpr uint32_t kCapacityOffset = 24;

}  // namespace

void write_guest_std_string(const Call& call, uint32_t self, std::string_view bytes) {
  uint32_t n = static_cast<uint32_t>(bytes.size());
  call.write_u32(self, 0);
  if (n <= kInlineCapacity) {
    uint8_t inline_buf[16] = {};
    std::memcpy(inline_buf, bytes.data(), n);
    call.write_bytes(self + kBufferOffset, inline_buf, 16);
    call.write_u32(self + kSizeOffset, n);
    call.write_u32(self + kCapacityOffset, kInlineCapacity);
    return;
  }
  // Doubling until size exceeds n leaves room for the NUL: 16 characters take a 32-byte block with
  // capacity 31, and 32 take 64. The 64-bit type keeps the shift from wrapping.
  uint64_t size = 16;
  while (size <= n) size <<= 1;
  auto block = heap_alloc(call.heap(), call.arena(), size, false);
  if (block && *block != 0) {
    call.write_bytes(*block, bytes.data(), n);
    const uint8_t nul = 0;
    call.write_bytes(*block + n, &nul, 1);
    call.write_u32(self + kBufferOffset, *block);
    call.write_u32(self + kSizeOffset, n);
    call.write_u32(self + kCapacityOffset, static_cast<uint32_t>(size - 1));
    return;
  }
  // Out of guest heap: the string is made empty rather than failing the call.
  const uint8_t nul = 0;
  call.write_bytes(self + kBufferOffset, &nul, 1);
  call.write_u32(self + kSizeOffset, 0);
  call.write_u32(self + kCapacityOffset, kInlineCapacity);
}

std::string read_guest_std_string(const Call& call, uint32_t self) {
  const uint32_t size = call.read_u32(self + kSizeOffset);
  const uint32_t capacity = call.read_u32(self + kCapacityOffset);
  uint32_t chars = self + kBufferOffset;
  if (capacity > kInlineCapacity) chars = call.read_u32(self + kBufferOffset);
  if (size == 0 || chars == 0) return std::string();
  // A size word above 65,536 is cut to that limit, so longer text is read only in part.
  auto bytes = call.read_bytes(chars, std::min<uint64_t>(size, kStringLimit));
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

uint32_t basic_string_from_cstr(Call& call, This self, uint32_t text) {
  write_guest_std_string(call, self.address, text == 0 ? std::string() : call.read_cstr(text, kStringLimit));
  return self.address;
}

uint32_t basic_string_copy(Call& call, This self, uint32_t other) {
  write_guest_std_string(call, self.address, other == 0 ? std::string() : read_guest_std_string(call, other));
  return self.address;
}

uint32_t basic_string_destroy(Call& call, This self) {
  if (call.read_u32(self.address + kCapacityOffset) > kInlineCapacity) {
    const uint32_t pointer = call.read_u32(self.address + kBufferOffset);
    // Only a pointer the heap knows as a block is freed; another value is passed over without
    // failing the call.
    if (pointer != 0 && heap_block_size(call.heap(), pointer)) {
      auto freed = heap_free(call.heap(), call.arena(), pointer);
      if (!freed) fail(RuntimeError::Heap{freed.error()});
    }
  }
  // Back to the empty inline state, so a second destroy finds no block to free.
  call.write_u32(self.address + kSizeOffset, 0);
  call.write_u32(self.address + kCapacityOffset, kInlineCapacity);
  return self.address;
}

uint32_t basic_string_less(Call& call, uint32_t left, uint32_t right) {
  const std::string a = read_guest_std_string(call, left);
  const std::string b = read_guest_std_string(call, right);
  // Bytes compare unsigned, so 0x80 sorts after 0x7F even where the host's char is signed.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
           return static_cast<uint8_t>(x) < static_cast<uint8_t>(y);
         })
             ? 1
             : 0;
}

}  // namespace kavrin::msvcp70
