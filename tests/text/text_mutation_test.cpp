// Seeded mutation of printf formats, sscanf formats and inputs and parse_integer text over a
// guest memory of random bytes: no crash (the sanitizer build runs this too), and the kept text
// never passes what the caller asked for, whatever the widths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "runtime/text/format.h"
#include "runtime/text/scan.h"
#include "tests/text/text_fixture.h"

namespace kavrin::text {
namespace {

// Each round refills one small guest memory, then formats, scans and parses mutated text against
// it. Every random choice comes from a single generator, so the seed fixes the whole run. The
// argument words lie at the start of the same memory their pointers aim into, so a store through
// one can change words or strings used later in that round. Results are held only to upper bounds,
// and a format or scan that returns no value is accepted.
constexpr int kRounds = 40000;
// Repeated characters weight the draw, so percent signs and nines turn up more often than the
// rest. The \xE9 escape ends at x because x is not a hex digit; a hex digit placed there would be
// swallowed into it.
constexpr char kAlphabet[] = "%%%%-+ 0#*.123456789999hlLwzI64I32dixXoucCsSpfgGeEnaF[]^ \t\n\xE9xyz";

uint64_t seed_for_run() {
  // Base 0 lets the seed be given in decimal or as 0x hex.
  if (const char* s = std::getenv("KAVRIN_SEED")) return std::strtoull(s, nullptr, 0);
  return std::random_device{}();
}

std::string mutate(std::mt19937_64& rng, std::string s) {
  int edits = 1 + static_cast<int>(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    // The minus one keeps the literal's terminating null out of the draw.
    char c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
    // The position may equal the size: an insert then appends, while erase and overwrite do
    // nothing. An empty string can therefore only grow.
    size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 3) {
      case 0: s.insert(at, 1, c); break;
      case 1: if (at < s.size()) s.erase(at, 1); break;
      default: if (at < s.size()) s[at] = c; break;
    }
  }
  return s;
}

// Random argument words: small numbers, pointers into the memory, anything.
void randomise(std::mt19937_64& rng, FlatView& view) {
  // Eight bytes are written per step, so the view's size must be a multiple of 8.
  for (size_t i = 0; i < view.bytes().size(); i += 8) {
    uint64_t r = rng();
    for (size_t k = 0; k < 8; ++k) {
      auto b = static_cast<uint8_t>(r >> (8 * k));
      // One byte value in eight becomes a terminator, which keeps strings short; the middle range
      // becomes lowercase letters (0x41 is 65, 65 % 26 is 13, giving 'n') and 0xE0 upwards stays
      // as high bytes.
      view.bytes()[i + k] = b < 0x20 ? 0 : b < 0xE0 ? static_cast<uint8_t>('a' + b % 26) : b;
    }
  }
  // This must follow the fill above, since it overwrites the first 64 words.
  for (uint32_t a = view.base(); a < view.base() + 256; a += 4) {
    uint32_t w = 0;
    switch (rng() % 4) {
      // The pointer can be unaligned or name the very last byte, so a wider access through it
      // would run past the end.
      case 0: w = view.base() + static_cast<uint32_t>(rng() % (view.end() - view.base())); break;
      case 1: w = static_cast<uint32_t>(rng() % 64); break;
      case 2: w = static_cast<uint32_t>(rng()); break;
      default: w = 0xFFFFFFFF; break;
    }
    std::memcpy(view.at(a), &w, 4);
  }
}

TEST(TextMutation, FormatsScansAndIntegersSurviveAnything) {
  const uint64_t seed = seed_for_run();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (KAVRIN_SEED repeats the run)");
  std::mt19937_64 rng(seed);
  const std::string formats[] = {"%d %s %5.2f", "%-*.*x|%c", "%I64d%n%S", "%999999999d", "%.9999999f%e",
                                 "%%%p%o%u", "%[a-z]%*d%3c", "%hhd %lf %s"};
  const std::string inputs[] = {"12 abc 3.5", "0x1f -7 1e5", "  ]]x-y 99999999999999999999", "1.2.3e+-4"};
  FlatView view(test::kBase, 0x1000);
  for (int i = 0; i < kRounds; ++i) {
    randomise(rng, view);
    std::string f = mutate(rng, formats[rng() % std::size(formats)]);
    uint64_t keep = rng() % 64;
    auto r = format_guest(view, f, view.base(), keep);
    if (r) {
      ASSERT_LE(r->text.size(), keep) << f;
      ASSERT_LE(r->text.size(), r->length) << f;
    }
    std::string in = mutate(rng, inputs[rng() % std::size(inputs)]);
    std::string sf = mutate(rng, formats[rng() % std::size(formats)]);
    auto s = scan_guest(view, in, sf, view.base());
    if (s) {
      ASSERT_LE(*s, sf.size()) << sf;
    }
    ParsedInteger p = parse_integer(in, static_cast<uint32_t>(rng() % 40));
    ASSERT_LE(p.consumed, in.size());
    (void)float_prefix(in);
    (void)parse_atoi(in);
  }
}

}  // namespace
}  // namespace kavrin::text
