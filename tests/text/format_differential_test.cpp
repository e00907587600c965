// The printf engine against the host's glibc snprintf: seeded random specifications per
// conversion (flags, widths, precisions, '*', int32 edges, ASCII strings, random finite doubles).
// Left out, because the two runtimes differ there on purpose:
//  - '#': without effect here;
//  - precision 0 of the value 0: "0" here, empty in glibc;
//  - '+', ' ' and '0' on f and e: ignored here;
//  - NaN and infinity spelling ("NaN", "inf" here);
//  - g, G, p and the h, hh, ll, L and z prefixes: f-like g, 8 upper-case digits for p, and 4-byte
//    ll here;
//  - exact ties of f and e: away from zero here, to even in glibc;
//  - %s of a null pointer.
// glibc's two-digit exponents are widened to three before the comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "runtime/text/format.h"
#include "tests/text/text_fixture.h"

namespace kavrin::text {
namespace {

using test::Memory;

uint64_t seed_for_run() {
  if (const char* s = std::getenv("KAVRIN_SEED")) return std::strtoull(s, nullptr, 0);
  return std::random_device{}();
}

constexpr int kCasesPerConversion = 100000;

// The exponent of a glibc e text widened to three digits.
std::string widen_exponent(std::string s) {
  size_t e = s.find_first_of("eE");
  if (e != std::string::npos && s.size() - e == 4) s.insert(e + 2, "0");
  return s;
}

// Whether the exact value of |v| lies halfway at `precision` places of f.
bool fixed_tie(double v, int precision) {
  char buf[2000];
  std::snprintf(buf, sizeof buf, "%.1100f", std::fabs(v));
  std::string s(buf);
  size_t at = s.find('.') + 1 + static_cast<size_t>(precision);
  return s[at] == '5' && s.find_first_not_of('0', at + 1) == std::string::npos;
}
bool exponent_tie(double v, int precision) {
  char buf[2000];
  std::snprintf(buf, sizeof buf, "%.800e", std::fabs(v));
  std::string s(buf);
  size_t at = 2 + static_cast<size_t>(precision);
  size_t e = s.find('e');
  return s[at] == '5' && s.find_first_not_of('0', at + 1) >= e;
}

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  bool chance(uint32_t one_in) { return below(one_in) == 0; }

  int32_t int_value() {
    static const int32_t kEdges[] = {0, 1, -1, 7, -7, 42, 255, 0x7FFFFFFF, INT32_MIN, INT32_MIN + 1, 0x7FFFFFFE,
                                     65535, -65536, 1000000, 0x10000};
    if (chance(3)) return kEdges[below(std::size(kEdges))];
    return static_cast<int32_t>(rng_());
  }
  double double_value() {
    for (;;) {
      uint64_t bits = rng_();
      double d;
      if (chance(2)) {
        // Moderate magnitudes, where most digits are significant.
        d = std::ldexp(static_cast<double>(rng_() % 2000000) - 1000000, static_cast<int>(below(60)) - 30);
      } else {
        std::memcpy(&d, &bits, 8);
      }
      if (std::isfinite(d)) return d;
    }
  }
  std::string ascii(uint32_t max) {
    std::string s(below(max + 1), ' ');
    for (char& c : s) c = static_cast<char>(32 + below(95));
    return s;
  }
  std::string flags(const char* allowed) {
    std::string f;
    for (const char* p = allowed; *p; ++p) {
      if (chance(4)) f.push_back(*p);
    }
    return f;
  }

  std::mt19937_64 rng_;
};

struct Case {
  std::string flags;
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
  bool star_width = false, star_precision = false;
  std::string spec(char conversion) const {
    std::string s = "%" + flags;
    if (star_width) {
      s += "*";
    } else if (width >= 0) {
      s += std::to_string(width);
    }
    if (star_precision) {
      s += ".*";
    } else if (precision >= 0) {
      s += "." + std::to_string(precision);
    }
    return s + conversion;
  }
};

Case random_case(Generator& g, const char* flags, int max_precision) {
  Case c;
  c.flags = g.flags(flags);
  if (g.chance(2)) c.width = static_cast<int>(g.below(30));
  if (g.chance(2)) c.precision = static_cast<int>(g.below(static_cast<uint32_t>(max_precision) + 1));
  c.star_width = g.chance(6);
  c.star_precision = g.chance(6);
  return c;
}

// Ours for one case: '*' words first, then the value words.
template <typename PutValue>
std::string ours(const Case& c, int star_w, int star_p, char conversion, PutValue put) {
  Memory m;
  if (c.star_width) m.arg(static_cast<uint32_t>(star_w));
  if (c.star_precision) m.arg(static_cast<uint32_t>(star_p));
  put(m);
  auto r = format_guest(m.view, c.spec(conversion), test::kArgs);
  return r ? r->text : "<error>";
}

template <typename T>
std::string glibc(const std::string& spec, const Case& c, int star_w, int star_p, T value) {
  char buf[4096];
  int n;
  if (c.star_width && c.star_precision) {
    n = std::snprintf(buf, sizeof buf, spec.c_str(), star_w, star_p, value);
  } else if (c.star_width) {
    n = std::snprintf(buf, sizeof buf, spec.c_str(), star_w, value);
  } else if (c.star_precision) {
    n = std::snprintf(buf, sizeof buf, spec.c_str(), star_p, value);
  } else {
    n = std::snprintf(buf, sizeof buf, spec.c_str(), value);
  }
  return std::string(buf, static_cast<size_t>(std::max(n, 0)));
}

class FormatDifferential : public ::testing::TestWithParam<char> {};

TEST_P(FormatDifferential, MatchesGlibc) {
  const char conversion = GetParam();
  const uint64_t seed = seed_for_run();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (KAVRIN_SEED=" + std::to_string(seed) + " repeats the run)");
  Generator g(seed);
  const bool is_float = conversion == 'f' || conversion == 'e';
  const bool is_text = conversion == 'c' || conversion == 's';
  int failures = 0;
  for (int i = 0; i < kCasesPerConversion && failures < 10; ++i) {
    Case c = random_case(g, is_float || is_text ? "-" : "-+ 0", is_float ? 25 : 14);
    int star_w = static_cast<int>(g.below(41)) - 20, star_p = static_cast<int>(g.below(30)) - 5;
    std::string spec = c.spec(conversion), mine, theirs;
    if (is_float) {
      double v = g.double_value();
      mine = ours(c, star_w, star_p, conversion, [&](Memory& m) { m.arg_double(v); });
      theirs = glibc(spec, c, star_w, star_p, v);
      if (conversion == 'e') {
        // Widen the exponent, then lay out the width again.
        Case bare = c;
        bare.width = -1;
        bare.star_width = false;
        bare.flags.clear();
        std::string text = widen_exponent(glibc(bare.spec('e'), bare, 0, star_p, v));
        int width = c.star_width ? std::abs(star_w) : std::max(c.width, 0);
        bool left = c.flags.find('-') != std::string::npos || (c.star_width && star_w < 0);
        if (static_cast<int>(text.size()) < width) {
          std::string pad(static_cast<size_t>(width) - text.size(), ' ');
          text = left ? text + pad : pad + text;
        }
        theirs = text;
      }
      if (mine != theirs) {
        int p = c.star_precision ? (star_p < 0 ? 6 : star_p) : (c.precision < 0 ? 6 : c.precision);
        if (conversion == 'f' ? fixed_tie(v, p) : exponent_tie(v, p)) continue;
      }
    } else if (conversion == 's') {
      std::string s = g.ascii(20);
      mine = ours(c, star_w, star_p, conversion, [&](Memory& m) { m.arg(m.put(s)); });
      theirs = glibc(spec, c, star_w, star_p, s.c_str());
    } else if (conversion == 'c') {
      int ch = 32 + static_cast<int>(g.below(95));
      mine = ours(c, star_w, star_p, conversion, [&](Memory& m) { m.arg(static_cast<uint32_t>(ch)); });
      theirs = glibc(spec, c, star_w, star_p, ch);
    } else {
      int32_t v = g.int_value();
      int precision = c.star_precision ? star_p : c.precision;
      if (v == 0 && precision == 0) continue;
      mine = ours(c, star_w, star_p, conversion, [&](Memory& m) { m.arg(static_cast<uint32_t>(v)); });
      theirs = glibc(spec, c, star_w, star_p, v);
    }
    if (mine != theirs) {
      ++failures;
      ADD_FAILURE() << spec << " (star width " << star_w << ", star precision " << star_p << "): ours '" << mine
                    << "', glibc '" << theirs << "'";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Conversions, FormatDifferential,
                         ::testing::Values('d', 'i', 'u', 'x', 'X', 'o', 'c', 's', 'f', 'e'),
                         [](const auto& info) { return std::string(1, info.param) + (info.param == 'X' ? "upper" : ""); });

}  // namespace
}  // namespace kavrin::text
