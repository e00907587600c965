// SHA-1 (FIPS 180-1) of the executable; no external library so both programs agree bit for bit.
#include "core/pe.h"

#include <cstring>

namespace kavrin {
namespace {

uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

uint32_t load_be(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The rounds in four runs of twenty, each with its own function and constant, unrolled, and the
// schedule in a ring of sixteen words: the executable is hashed at every start, and a test per
// round made that cost three times as much.
struct State {
  uint32_t a, b, c, d, e;
  void round(uint32_t f, uint32_t k, uint32_t w) {
    const uint32_t t = rotl(a, 5) + f + e + k + w;
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
};

void compress(uint32_t h[5], const uint8_t block[64]) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = load_be(block + 4 * i);
  // Word i of the schedule, i >= 16: w[i - 3], w[i - 8], w[i - 14] and w[i - 16] sit in the ring
  // at i + 13, i + 8, i + 2 and i.
  auto next = [&w](int i) {
    const uint32_t v = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
    w[i & 15] = v;
    return v;
  };
  State s{h[0], h[1], h[2], h[3], h[4]};
#pragma GCC unroll 20
  for (int i = 0; i < 16; ++i) s.round((s.b & s.c) | (~s.b & s.d), 0x5A827999, w[i]);
#pragma GCC unroll 20
  for (int i = 16; i < 20; ++i) s.round((s.b & s.c) | (~s.b & s.d), 0x5A827999, next(i));
#pragma GCC unroll 20
  for (int i = 20; i < 40; ++i) s.round(s.b ^ s.c ^ s.d, 0x6ED9EBA1, next(i));
#pragma GCC unroll 20
  for (int i = 40; i < 60; ++i) s.round((s.b & s.c) | (s.b & s.d) | (s.c & s.d), 0x8F1BBCDC, next(i));
#pragma GCC unroll 20
  for (int i = 60; i < 80; ++i) s.round(s.b ^ s.c ^ s.d, 0xCA62C1D6, next(i));
  h[0] += s.a;
  h[1] += s.b;
  h[2] += s.c;
  h[3] += s.d;
  h[4] += s.e;
}

}  // namespace

Sha1Digest sha1(const uint8_t* data, size_t size) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  size_t full = size / 64;
  for (size_t i = 0; i < full; ++i) compress(h, data + 64 * i);

  // Tail: remaining bytes, 0x80, zeros, then the bit length big-endian in the last 8 bytes.
  uint8_t tail[128] = {};
  size_t rest = size - 64 * full;
  if (rest) std::memcpy(tail, data + 64 * full, rest);
  tail[rest] = 0x80;
  size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
  uint64_t bits = uint64_t(size) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = uint8_t(bits >> (8 * i));
  compress(h, tail);
  if (tail_len == 128) compress(h, tail + 64);

  Sha1Digest out{};
  for (int i = 0; i < 5; ++i) {
    out[4 * i] = uint8_t(h[i] >> 24);
    out[4 * i + 1] = uint8_t(h[i] >> 16);
    out[4 * i + 2] = uint8_t(h[i] >> 8);
    out[4 * i + 3] = uint8_t(h[i]);
  }
  return out;
}

std::string sha1_hex(const Sha1Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace kavrin
