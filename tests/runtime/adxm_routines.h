// The ADX lock and unlock routines' machine code, with chosen values in their address fields.
#pragma once

#include <cstdint>
#include <vector>

namespace kavrin::test {

// Builds the bytes of a nesting lock routine and its unlock routine, for tests to place in a guest
// image and search for or run. Fixed bytes alternate with 32-bit addresses taken from a
// RoutineFields value. Giving both builders the same fields yields a pair that agrees on its
// addresses, and changing a field for one of them makes a near miss.
inline constexpr uint32_t kL = 0x00405020, kM = 0x00406000, kN = 0x00406004, kO = 0x00405030, kP = 0x00405034;

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
  // Low byte first: 0x00405020 goes out as 20 50 40 00.
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

struct RoutineFields {
  uint32_t l = kL, m = kM, n = kN, o = kO, p = kP;
  // Setting l alone leaves this at kL, so a routine moved to another variable needs both.
  uint32_t l_again = kL;  // the lock's increment (or the unlock's store) of the depth variable
  uint32_t any = 0x00406010;
};

// The result is 69 bytes long with its RET at offset 68; tests patch fixed offsets and expect
// addresses that rely on this length.
inline std::vector<uint8_t> lock_routine(const RoutineFields& f = {}) {
  std::vector<uint8_t> c = {0xA1};
  put32(c, f.l);
  c.insert(c.end(), {0x85, 0xC0, 0x75, 0x35, 0x56, 0x57, 0xFF, 0x15});
  put32(c, f.m);
  c.insert(c.end(), {0x8B, 0xF0, 0x56, 0xFF, 0x15});
  put32(c, f.any);
  c.insert(c.end(), {0x8B, 0xF8, 0xA1});
  put32(c, f.any + 4);
  c.insert(c.end(), {0x50, 0x56, 0xFF, 0x15});
  put32(c, f.n);
  c.insert(c.end(), {0x8B, 0x0D});
  put32(c, f.o);
  c.insert(c.end(), {0x89, 0x3D});
  put32(c, f.p);
  c.insert(c.end(), {0x51, 0xFF, 0x15});
  put32(c, f.any + 8);
  c.insert(c.end(), {0x5F, 0x5E, 0xFF, 0x05});
  put32(c, f.l_again);
  c.push_back(0xC3);
  return c;
}

// The result is 50 bytes long, its RET at offset 49.
inline std::vector<uint8_t> unlock_routine(const RoutineFields& f = {}) {
  std::vector<uint8_t> c = {0xA1};
  put32(c, f.l);
  c.insert(c.end(), {0x48, 0xA3});
  put32(c, f.l_again);
  c.insert(c.end(), {0x75, 0x24, 0x56, 0xFF, 0x15});
  put32(c, f.m);
  c.insert(c.end(), {0x8B, 0xF0, 0xA1});
  put32(c, f.o);
  c.insert(c.end(), {0x50, 0xFF, 0x15});
  put32(c, f.any + 12);
  c.insert(c.end(), {0x8B, 0x0D});
  put32(c, f.p);
  c.insert(c.end(), {0x51, 0x56, 0xFF, 0x15});
  put32(c, f.n);
  c.insert(c.end(), {0x5E, 0xC3});
  return c;
}

}  // namespace kavrin::test
