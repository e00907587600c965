// msvcrt strings, memory and character classes. Strings are bytes: a byte such as 0xE9 counts
// as one and is copied as it stands. Counted functions read no further than their count, so a
// tag without a terminator at the end of committed memory works.
#include "runtime/win32/msvcrt_string.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__x86_64__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#else
#error "the string compares need a 16-byte helper for this host"
#endif

#include "runtime/text/scan.h"
#include "runtime/win32/guest_text.h"
#include "runtime/win32/msvcrt_state.h"
#include "runtime/win32/table.h"

namespace kavrin::msvcrt {

namespace {

uint8_t fold(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

// The byte difference at the first differing position from `from` on (the bytes before it are
// equal), else -1, 0 or 1 by length.
int32_t compare(std::string_view a, std::string_view b, bool folded, size_t from = 0) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = from; i < n; ++i) {
    int x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (folded) {
      x = fold(static_cast<uint8_t>(x));
      y = fold(static_cast<uint8_t>(y));
    }
    if (x != y) return x - y;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

std::string crt_string(const Call& call, uint32_t address, uint64_t max_bytes = UINT64_MAX) {
  return raw_cstr(call, address, kCrtStringLimit, max_bytes);
}

// crt_string's bytes in guest memory, not a copy, for reads that end within the call: read_raw_cstr's
// walk and errors, the errors built only on failure. The walk starts at byte `from`: the bytes before
// it are known committed and not zero.
std::string_view crt_view(const Call& call, uint32_t address, uint64_t max_bytes = UINT64_MAX, uint64_t from = 0) {
  const GuestArena& arena = call.env.arena;
  if (address < kNullGuardEnd) fault(ArenaError::Unmapped{address});
  const auto* text = reinterpret_cast<const char*>(arena.host(address));
  const uint64_t want = std::min(kCrtStringLimit, max_bytes);
  uint64_t size = from;
  while (size < want) {
    const uint64_t at = uint64_t{address} + size;
    if (at >= kGuestSpaceSize) fault(ArenaError::Unmapped{address});
    const uint64_t piece = std::min<uint64_t>(kGuestPageSize - at % kGuestPageSize, want - size);
    if (!arena_is_committed(arena, static_cast<uint32_t>(at), piece)) {
      fault(arena_check_mapped(arena, static_cast<uint32_t>(at), piece).error());
    }
    const void* nul = std::memchr(text + size, 0, piece);
    if (nul != nullptr) return std::string_view(text, static_cast<size_t>(static_cast<const char*>(nul) - text));
    size += piece;
  }
  if (size >= max_bytes) return std::string_view(text, size);
  fault(ArenaError::UnterminatedString{address, kCrtStringLimit});
}

// Where strings read whole by read_rest ended, per thread. While the byte found there is still
// zero and no page has been released since, the string ends there or before, in pages still
// committed: reading it whole again cannot fault. A long string compared again and again (a
// lookup tree of long keys) is then read to its first difference only.
struct KnownEnd {
  uint32_t address = 0;
  uint32_t size = 0;
  uint64_t epoch = 0;  // arena_release_epoch() before the string was read; never 0 once read
};
constexpr size_t kKnownEnds = 64;
thread_local std::array<KnownEnd, kKnownEnds> known_ends;

KnownEnd& known_end_of(uint32_t address) { return known_ends[(address ^ (address >> 7)) % kKnownEnds]; }

// Reads the rest of the string at `address` as crt_view would, for its faults only: the bytes
// before `from` are committed and not zero. When byte `from` shares a page with the byte before
// it, that page is searched first, unchecked; nearly every string ends there.
void read_rest(const Call& call, uint32_t address, uint64_t from, uint64_t max_bytes) {
  const uint64_t want = std::min(kCrtStringLimit, max_bytes);
  const uint64_t into_page = (uint64_t{address} + from) % kGuestPageSize;
  const uint8_t* text = call.env.arena.host(address);
  if (from > 0 && into_page != 0) {
    const uint64_t page_end = std::min(want, from + kGuestPageSize - into_page);
    if (from < page_end && std::memchr(text + from, 0, page_end - from) != nullptr) return;
    from = std::max(from, page_end);
  }
  KnownEnd& known = known_end_of(address);
  const uint64_t epoch = arena_release_epoch();
  if (known.address == address && known.epoch == epoch && known.size >= from && known.size < want &&
      text[known.size] == 0) {
    return;
  }
  const size_t size = crt_view(call, address, max_bytes, from).size();
  if (size < want) known = {address, static_cast<uint32_t>(size), epoch};
}

// Eight string bytes at a time, little-endian: byte k of the string is bits 8k..8k+7.
static_assert(std::endian::native == std::endian::little);
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each zero byte. The lowest one marked is exact; one above a zero byte may be
// marked falsely, so a mark at or above byte k means a zero byte there when none lies below k.
uint64_t zero_bytes(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// fold() on every byte: 'A'..'Z' gain 0x20, bytes from 0x80 up stay as they are.
uint64_t fold_word(uint64_t w) {
  const uint64_t low = w & ~kHighs;
  const uint64_t upper = (low + (0x80 - 'A') * kOnes) & ~(low + (0x80 - 'Z' - 1) * kOnes) & ~w & kHighs;
  return w | (upper >> 2);
}

// Where among the 16 bytes at p, folded with kFolded, p is zero or differs from q: a mask with
// kLaneBits bits per byte, byte k at bit kLaneBits * k. With q = p it marks p's zero bytes.
#if defined(__x86_64__)
constexpr int kLaneBits = 1;
template <bool kFolded>
[[gnu::always_inline]] inline uint64_t stops_16(const uint8_t* p, const uint8_t* q) {
  __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  if constexpr (kFolded) {
    // SSE2 compares signed bytes only: 'A'..'Z' move to -128..-103, where nothing else lands.
    const auto fold16 = [](__m128i w) {
      const __m128i upper = _mm_cmplt_epi8(_mm_add_epi8(w, _mm_set1_epi8(0x80 - 'A')), _mm_set1_epi8(-128 + 26));
      return _mm_or_si128(w, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
    };
    u = fold16(u);
    v = fold16(v);
  }
  const __m128i go = _mm_andnot_si128(_mm_cmpeq_epi8(u, _mm_setzero_si128()), _mm_cmpeq_epi8(u, v));
  return static_cast<uint32_t>(_mm_movemask_epi8(go)) ^ 0xFFFFu;
}
#elif defined(__aarch64__)
constexpr int kLaneBits = 4;
template <bool kFolded>
[[gnu::always_inline]] inline uint64_t stops_16(const uint8_t* p, const uint8_t* q) {
  uint8x16_t u = vld1q_u8(p), v = vld1q_u8(q);
  if constexpr (kFolded) {
    const auto fold16 = [](uint8x16_t w) {
      const uint8x16_t upper = vcleq_u8(vsubq_u8(w, vdupq_n_u8('A')), vdupq_n_u8('Z' - 'A'));
      return vorrq_u8(w, vandq_u8(upper, vdupq_n_u8(0x20)));
    };
    u = fold16(u);
    v = fold16(v);
  }
  const uint8x16_t go = vandq_u8(vceqq_u8(u, v), vtstq_u8(u, u));
  // No move-mask on NEON: narrowing by 4 leaves four bits per byte in one 64-bit lane.
  return ~vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(go), 4)), 0);
}
#endif

// Whether bytes [from, end) of a string, all committed, hold its terminator.
bool ends_within(const uint8_t* text, uint64_t from, uint64_t end) {
  for (; from + 16 <= end; from += 16) {
    if (stops_16<false>(text + from, text + from) != 0) return true;
  }
  for (; from + 8 <= end; from += 8) {
    uint64_t w;
    std::memcpy(&w, text + from, 8);
    if (zero_bytes(w) != 0) return true;
  }
  for (; from < end; ++from) {
    if (text[from] == 0) return true;
  }
  return false;
}

// The result at the first differing pair; a zero byte is a string's end, not a byte compared.
int32_t differ(uint8_t p, uint8_t q) { return p == 0 ? -1 : q == 0 ? 1 : p - q; }

// compare(crt_view(a), crt_view(b)) in one pass over both while their pages are committed, 16
// bytes at a time, then a word at a time near a page's end. At a difference the rest of each
// string is still read to its end, a before b, so a string that runs on into uncommitted memory
// or past the limit faults as when both are read whole first; a rest that ends in the bytes
// already loaded, or further on in the piece, needs no more. From anything else (a page to check,
// the limit) both are read through crt_view from there.
template <bool kFolded>
[[gnu::always_inline]] inline int32_t compare_strings(const Call& call, uint32_t a, uint32_t b,
                                                      uint64_t max_bytes = UINT64_MAX) {
  const GuestArena& arena = call.env.arena;
  const uint64_t want = std::min(kCrtStringLimit, max_bytes);
  const uint8_t* x = arena.host(a);
  const uint8_t* y = arena.host(b);
  uint64_t i = 0;
  // Each string is known committed up to here: one page test per string per page it reaches.
  uint64_t checked_a = 0, checked_b = 0;
  while (i < want) {
    if (i == checked_a) {
      const uint64_t at = uint64_t{a} + i;
      if (at >= kGuestSpaceSize || !page_committed(arena, static_cast<uint32_t>(at))) break;
      checked_a = i + kGuestPageSize - at % kGuestPageSize;
    }
    if (i == checked_b) {
      const uint64_t at = uint64_t{b} + i;
      if (at >= kGuestSpaceSize || !page_committed(arena, static_cast<uint32_t>(at))) break;
      checked_b = i + kGuestPageSize - at % kGuestPageSize;
    }
    // A piece never leaves its page in either string.
    const uint64_t end = std::min({checked_a, checked_b, want});
    // At the first differing pair (pk, qk), each string whose end is not among the bytes loaded
    // up to `loaded` is read on.
    const auto differs = [&](uint8_t pk, uint8_t qk, bool a_ended, bool b_ended, uint64_t loaded) {
      if (!a_ended && !ends_within(x, loaded, end)) read_rest(call, a, end, max_bytes);
      if (!b_ended && !ends_within(y, loaded, end)) read_rest(call, b, end, max_bytes);
      return differ(pk, qk);
    };
    for (; i + 16 <= end; i += 16) {
      const uint64_t stop = stops_16<kFolded>(x + i, y + i);
      if (stop == 0) [[likely]] continue;
      const int shift = std::countr_zero(stop);
      const uint64_t k = i + static_cast<unsigned>(shift / kLaneBits);
      const uint8_t pk = kFolded ? fold(x[k]) : x[k], qk = kFolded ? fold(y[k]) : y[k];
      if (pk == qk) return 0;  // both end here
      return differs(pk, qk, (stops_16<false>(x + i, x + i) >> shift) != 0,
                     (stops_16<false>(y + i, y + i) >> shift) != 0, i + 16);
    }
    for (; i + 8 <= end; i += 8) {
      uint64_t p, q;
      std::memcpy(&p, x + i, 8);
      std::memcpy(&q, y + i, 8);
      if constexpr (kFolded) {
        p = fold_word(p);
        q = fold_word(q);
      }
      const uint64_t zeros_p = zero_bytes(p);
      const uint64_t stop = (p ^ q) | zeros_p;
      if (stop == 0) continue;
      const int shift = std::countr_zero(stop) & ~7;
      const auto pk = static_cast<uint8_t>(p >> shift), qk = static_cast<uint8_t>(q >> shift);
      if (pk == qk) return 0;  // both end here
      return differs(pk, qk, (zeros_p >> shift) != 0, (zero_bytes(q) >> shift) != 0, i + 8);
    }
    for (; i < end; ++i) {
      uint8_t p = x[i], q = y[i];
      if constexpr (kFolded) {
        p = fold(p);
        q = fold(q);
      }
      if (p != q) {
        read_rest(call, a, i, max_bytes);
        read_rest(call, b, i, max_bytes);
        return differ(p, q);
      }
      if (p == 0) return 0;
    }
  }
  const std::string_view va = crt_view(call, a, max_bytes, i);
  const std::string_view vb = crt_view(call, b, max_bytes, i);
  return compare(va, vb, kFolded, static_cast<size_t>(i));
}

template <bool kFolded>
[[gnu::always_inline]] inline int32_t compare_whole(Call& call, uint32_t a, uint32_t b) {
  return compare_strings<kFolded>(call, a, b);
}
template <bool kFolded>
[[gnu::always_inline]] inline int32_t compare_counted(Call& call, uint32_t a, uint32_t b, uint32_t n) {
  return n == 0 ? 0 : compare_strings<kFolded>(call, a, b, n);
}

// `bytes` may lie in guest memory, even under `address`: moved as if copied out first. With
// `terminate`, a zero byte follows them, checked with them.
void write_text(const Call& call, uint32_t address, std::string_view bytes, bool terminate) {
  const uint64_t n = bytes.size() + (terminate ? 1 : 0);
  if (n == 0) return;
  call.check_writable(address, n);
  uint8_t* out = call.arena().host(address);
  std::memmove(out, bytes.data(), bytes.size());
  if (terminate) out[bytes.size()] = 0;
}

uint8_t byte_at(const Call& call, uint32_t address) { return call.read_bytes(address, 1)[0]; }

}  // namespace

uint32_t memcpy(Call& call, uint32_t dst, uint32_t src, uint32_t n) {
  if (n == 0) return dst;
  auto from = call.read_bytes(src, n);
  call.check_writable(dst, n);
  std::memmove(call.arena().host(dst), from.data(), n);
  return dst;
}

uint32_t memset(Call& call, uint32_t dst, uint32_t c, uint32_t n) {
  if (n == 0) return dst;
  call.check_writable(dst, n);
  std::memset(call.arena().host(dst), static_cast<int>(c & 0xFF), n);
  return dst;
}

int32_t memcmp(Call& call, uint32_t a, uint32_t b, uint32_t n) {
  if (n == 0) return 0;
  auto x = call.read_bytes(a, n);
  auto y = call.read_bytes(b, n);
  int r = std::memcmp(x.data(), y.data(), n);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

uint32_t strlen(Call& call, uint32_t s) { return static_cast<uint32_t>(crt_view(call, s).size()); }

uint32_t strcpy(Call& call, uint32_t dst, uint32_t src) {
  write_text(call, dst, crt_view(call, src), true);
  return dst;
}

uint32_t strncpy(Call& call, uint32_t dst, uint32_t src, uint32_t n) {
  if (n == 0) return dst;
  const std::string_view text = crt_view(call, src, n);
  call.check_writable(dst, n);
  uint8_t* out = call.arena().host(dst);
  std::memmove(out, text.data(), text.size());
  std::memset(out + text.size(), 0, n - text.size());
  return dst;
}

int32_t strcmp(Call& call, uint32_t a, uint32_t b) { return compare_whole<false>(call, a, b); }
int32_t strncmp(Call& call, uint32_t a, uint32_t b, uint32_t n) { return compare_counted<false>(call, a, b, n); }
int32_t _stricmp(Call& call, uint32_t a, uint32_t b) { return compare_whole<true>(call, a, b); }
int32_t _strnicmp(Call& call, uint32_t a, uint32_t b, uint32_t n) { return compare_counted<true>(call, a, b, n); }

uint32_t strcat(Call& call, uint32_t dst, uint32_t src) {
  const size_t head = crt_view(call, dst).size();
  write_text(call, dst + static_cast<uint32_t>(head), crt_view(call, src), true);
  return dst;
}

uint32_t strncat(Call& call, uint32_t dst, uint32_t src, uint32_t n) {
  const size_t head = crt_view(call, dst).size();
  write_text(call, dst + static_cast<uint32_t>(head), n == 0 ? std::string_view() : crt_view(call, src, n), true);
  return dst;
}

uint32_t strchr(Call& call, uint32_t s, uint32_t c) {
  const std::string_view text = crt_view(call, s);
  const char ch = static_cast<char>(c & 0xFF);
  if (ch == 0) return s + static_cast<uint32_t>(text.size());
  size_t at = text.find(ch);
  return at == std::string::npos ? 0 : s + static_cast<uint32_t>(at);
}

uint32_t strrchr(Call& call, uint32_t s, uint32_t c) {
  const std::string_view text = crt_view(call, s);
  const char ch = static_cast<char>(c & 0xFF);
  if (ch == 0) return s + static_cast<uint32_t>(text.size());
  size_t at = text.rfind(ch);
  return at == std::string::npos ? 0 : s + static_cast<uint32_t>(at);
}

uint32_t strstr(Call& call, uint32_t s, uint32_t sub) {
  const std::string_view text = crt_view(call, s);
  const std::string_view needle = crt_view(call, sub);
  size_t at = text.find(needle);
  return at == std::string::npos ? 0 : s + static_cast<uint32_t>(at);
}

uint32_t wcslen(Call& call, uint32_t s) {
  // At most 65,536 units, each checked; no terminator among them is no error.
  auto units = checked(text::read_wide_cstr(ArenaView(call.arena()), s, UINT64_MAX, 65536));
  return static_cast<uint32_t>(units.size());
}

uint32_t isspace(Call&, uint32_t c) { return text::is_c_space(static_cast<uint8_t>(c)) ? 1 : 0; }
uint32_t isdigit(Call&, uint32_t c) {
  auto b = static_cast<uint8_t>(c);
  return b >= '0' && b <= '9' ? 1 : 0;
}
uint32_t iswascii(Call&, uint32_t c) { return c < 0x80 ? 1 : 0; }

uint32_t strtok(Call& call, uint32_t s, uint32_t delims) {
  const std::string set = crt_string(call, delims);
  auto& next = crt_string_of(call.state()).strtok_next;
  const uint64_t thread = call.thread_id();
  uint32_t at = s;
  if (s == 0) {
    auto it = next.find(thread);
    if (it == next.end()) return 0;
    at = it->second;
  }
  auto is_delim = [&](uint8_t b) { return set.find(static_cast<char>(b)) != std::string::npos; };
  // The string itself has no scan limit: committed memory bounds it.
  uint8_t b;
  while ((b = byte_at(call, at)) != 0 && is_delim(b)) ++at;
  if (b == 0) {
    next.erase(thread);
    return 0;
  }
  const uint32_t token = at;
  for (;; ++at) {
    b = byte_at(call, at);
    if (b == 0) {
      next.erase(thread);
      return token;
    }
    if (is_delim(b)) {
      const uint8_t nul = 0;
      call.write_bytes(at, &nul, 1);
      next[thread] = at + 1;
      return token;
    }
  }
}

}  // namespace kavrin::msvcrt

namespace kavrin::win32 {

template <>
void cdecl_handler<&msvcrt::strcmp>(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  detail::adapt<&msvcrt::compare_whole<false>, false>(result, env, ctx);
}
template <>
void cdecl_handler<&msvcrt::strncmp>(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  detail::adapt<&msvcrt::compare_counted<false>, false>(result, env, ctx);
}
template <>
void cdecl_handler<&msvcrt::_stricmp>(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  detail::adapt<&msvcrt::compare_whole<true>, false>(result, env, ctx);
}
template <>
void cdecl_handler<&msvcrt::_strnicmp>(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  detail::adapt<&msvcrt::compare_counted<true>, false>(result, env, ctx);
}

template <>
KAVRIN_SERVICE_ABI void typed_import_entry<&msvcrt::strcmp, false>(GuestContext* ctx, uint32_t index) noexcept {
  detail::run_typed_entry<&msvcrt::compare_whole<false>, false>(ctx, index);
}
template <>
KAVRIN_SERVICE_ABI void typed_import_entry<&msvcrt::strncmp, false>(GuestContext* ctx, uint32_t index) noexcept {
  detail::run_typed_entry<&msvcrt::compare_counted<false>, false>(ctx, index);
}
template <>
KAVRIN_SERVICE_ABI void typed_import_entry<&msvcrt::_stricmp, false>(GuestContext* ctx, uint32_t index) noexcept {
  detail::run_typed_entry<&msvcrt::compare_whole<true>, false>(ctx, index);
}
template <>
KAVRIN_SERVICE_ABI void typed_import_entry<&msvcrt::_strnicmp, false>(GuestContext* ctx, uint32_t index) noexcept {
  detail::run_typed_entry<&msvcrt::compare_counted<true>, false>(ctx, index);
}

}  // namespace kavrin::win32
