// Math from the host C library (no errno: domain and range errors are the NaN or infinity it
// gives), the x87 helpers of the game's compiler, the C runtime's generator, qsort and time.
#include "runtime/win32/msvcrt_math.h"

#include <cmath>
#include <cstring>
#include <ctime>

#include "core/x86_nan.h"
#include "runtime/host_math.h"
#include "runtime/services.h"
#include "runtime/win32/msvcrt_sort.h"
#include "runtime/win32/msvcrt_state.h"

namespace kavrin::msvcrt {

namespace {

uint64_t bits_of(double x) {
  uint64_t b;
  std::memcpy(&b, &x, 8);
  return b;
}

double from_bits(uint64_t b) {
  double x;
  std::memcpy(&x, &b, 8);
  return x;
}

// ST(i) of the calling thread; TOP alone moves, the tag, status and control words stay.
double& st(const Call& call, uint32_t i) { return call.ctx.x87_regs[(call.ctx.x87_top + i) & 7]; }
void pop(const Call& call) { call.ctx.x87_top = (call.ctx.x87_top + 1) & 7; }

}  // namespace

// A NaN result is the one x86 gives (x87_nan_result), whatever the host's C library made of it;
// the host_ functions (runtime/host_math.h) are the very code generated code calls in line.
double sin(Call&, double x) { return host_sin(x); }
double cos(Call&, double x) { return host_cos(x); }
double tan(Call&, double x) { return host_tan(x); }
double asin(Call&, double x) { return host_asin(x); }
double acos(Call&, double x) { return host_acos(x); }
double atan(Call&, double x) { return host_atan(x); }
double atan2(Call&, double y, double x) { return host_atan2(y, x); }
double sqrt(Call&, double x) { return x87_nan_result(std::sqrt(x), x); }
double pow(Call&, double x, double y) { return host_pow(x, y); }
double exp(Call&, double x) { return host_exp(x); }
double log(Call&, double x) { return host_log(x); }
double log10(Call&, double x) { return host_log10(x); }
double floor(Call&, double x) { return x87_nan_result(std::floor(x), x); }
double ceil(Call&, double x) { return x87_nan_result(std::ceil(x), x); }
// A bit operation, so that a NaN keeps its payload.
double fabs(Call&, double x) { return from_bits(bits_of(x) & ~(uint64_t{1} << 63)); }
double fmod(Call&, double x, double y) { return host_fmod(x, y); }

uint32_t _finite(Call&, double x) {
  constexpr uint64_t kExponent = uint64_t{0x7FF} << 52;
  return (bits_of(x) & kExponent) != kExponent ? 1 : 0;
}

// ST0 truncated toward zero into EDX:EAX and popped; NaN and anything beyond 64 bits give the
// x87's integer indefinite.
int64_t _ftol(Call& call) {
  const double x = st(call, 0);
  pop(call);
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(x > -kTwo63 && x < kTwo63)) return INT64_MIN;
  return static_cast<int64_t>(x);
}

void _CIpow(Call& call) {
  const double y = st(call, 0), x = st(call, 1);
  pop(call);
  st(call, 0) = pow(call, x, y);
}

void _CIfmod(Call& call) {
  const double y = st(call, 0), x = st(call, 1);
  pop(call);
  st(call, 0) = fmod(call, x, y);
}

void _CIacos(Call& call) { st(call, 0) = acos(call, st(call, 0)); }
void _CIasin(Call& call) { st(call, 0) = asin(call, st(call, 0)); }

// One generator for the whole process, as the C runtime's own is per process here.
uint32_t srand(Call& call, uint32_t seed) {
  crt_math_of(call.state()).rand_state = seed;
  return 0;
}

uint32_t rand(Call& call) {
  uint32_t& state = crt_math_of(call.state()).rand_state;
  state = state * 214013u + 2531011u;
  return (state >> 16) & 0x7FFF;
}

uint32_t time(Call& call, Ptr<uint32_t> timer) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const uint32_t seconds = now.tv_sec < 0 ? 0 : static_cast<uint32_t>(now.tv_sec);
  if (!timer.null()) timer.write(call, seconds);
  return seconds;
}

// A stable merge sort: the comparator sees addresses inside the array, with every element where
// it lay before the call, is called count - 1 times on sorted input, and equal elements keep
// their order. The elements move once, after the last comparison.
uint32_t qsort(Call& call, uint32_t base, uint32_t count, uint32_t width, uint32_t comparator) {
  if (count <= 1 || width == 0) return 0;
  // An array past the end of the address space would wrap into low memory.
  const uint64_t bytes = uint64_t{count} * width;
  if (base + bytes > kGuestSpaceSize) fault(ArenaError::Overflow{base, bytes});
  const std::vector<uint32_t> order = stable_order(count, [&](uint32_t a, uint32_t b) {
    const uint32_t args[2] = {base + a * width, base + b * width};
    return static_cast<int32_t>(checked(call_guest(call.env, call.ctx, comparator, args))) > 0;
  });
  uint32_t first = 0, last = count;
  while (first < count && order[first] == first) ++first;
  if (first == count) return 0;
  while (order[last - 1] == last - 1) --last;
  const std::span<const uint8_t> source = call.read_bytes(base, bytes);
  const std::vector<uint8_t> before(source.begin(), source.end());
  call.check_writable(base + first * width, uint64_t{last - first} * width);
  uint8_t* const array = call.arena().host(base);
  for (uint32_t i = first; i < last; ++i) {
    std::memcpy(array + uint64_t{i} * width, before.data() + uint64_t{order[i]} * width, width);
  }
  return 0;
}

}  // namespace kavrin::msvcrt
