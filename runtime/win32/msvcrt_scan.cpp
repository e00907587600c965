// msvcrt number parsing and sscanf. strtol and strtoul clamp on overflow as the Windows runtime
// does; atoi and sscanf keep wrap-around.
#include "runtime/win32/msvcrt_scan.h"

#include <string>

#include "runtime/text/scan.h"
#include "runtime/win32/guest_text.h"

namespace kavrin::msvcrt {

namespace {

// Copies guest text into host strings and leaves the parsing to the shared text functions. strtol
// and strtoul both go through parse, which stores the end pointer as str plus the bytes consumed,
// then each clamps the result to its own 32-bit range.
text::ParsedInteger parse(Call& call, uint32_t str, uint32_t endptr, int32_t base) {
  const std::string text = raw_cstr(call, str, kCrtStringLimit);
  text::ParsedInteger p = text::parse_integer(text, static_cast<uint32_t>(base));
  if (endptr != 0) call.write_u32(endptr, str + static_cast<uint32_t>(p.consumed));
  return p;
}

}  // namespace

int32_t atoi(Call& call, uint32_t str) { return text::parse_atoi(raw_cstr(call, str, kCrtStringLimit)); }

uint32_t strtol(Call& call, uint32_t str, uint32_t endptr, int32_t base) {
  return text::clamp_signed32(parse(call, str, endptr, base));
}

uint32_t strtoul(Call& call, uint32_t str, uint32_t endptr, int32_t base) {
  return text::clamp_unsigned32(parse(call, str, endptr, base));
}

// Input and format are both copied before the scan stores anything, so a destination overlapping
// either cannot change what is being parsed.
uint32_t sscanf(Call& call, uint32_t str, uint32_t format, VarArgs args) {
  const std::string input = raw_cstr(call, str, kCrtStringLimit);
  const std::string f = raw_cstr(call, format, kCrtStringLimit);
  ArenaView view(call.arena());
  return checked(text::scan_guest(view, input, f, args.address));
}

}  // namespace kavrin::msvcrt
