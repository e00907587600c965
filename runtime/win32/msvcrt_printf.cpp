// The printf family over the one formatting engine. A text that would have to be stored or
// printed beyond 16 MiB stops the thread before anything is written or printed; the bounded
// handlers count what does not fit instead of building it.
#include "runtime/win32/msvcrt_printf.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "runtime/text/format.h"
#include "runtime/win32/guest_text.h"
#include "runtime/win32/msvcrt_state.h"
#include "runtime/win32/msvcrt_stdio.h"

namespace kavrin::msvcrt {

namespace {

using text::kMaxFormattedBytes;

constexpr uint64_t kWsprintfFormatLimit = 512;
constexpr uint64_t kWsprintfBuffer = 1024;  // wsprintfA stores at most 1,023 bytes and a NUL

[[noreturn]] void too_long(uint64_t bytes) {
  fail(RuntimeError::HandlerFailed{"formatted text of " + std::to_string(bytes) +
                                    " bytes is beyond the 16 MiB the runtime stores or prints"});
}

// The formatted text, its first `keep` bytes.
text::Formatted format(const Call& call, uint32_t format, uint64_t format_limit, uint32_t args, uint64_t keep) {
  const std::string f = raw_cstr(call, format, format_limit);
  return checked(text::format_guest(ArenaView(call.arena()), f, args, keep));
}

// The %n stores, once the text is known to fit.
void store_counts(const Call& call, const text::Formatted& out) {
  ArenaView view(call.arena());
  for (const text::CountStore& c : out.counts) {
    checked(text::write_le(view, c.address, std::min<uint64_t>(c.value, 0xFFFFFFFF), c.size));
  }
}

// The whole text for a stream or the console, its %n stores done.
text::Formatted whole_text(const Call& call, uint32_t fmt, uint32_t args) {
  text::Formatted out = format(call, fmt, kCrtStringLimit, args, kMaxFormattedBytes);
  if (out.length > kMaxFormattedBytes) too_long(out.length);
  store_counts(call, out);
  return out;
}

int32_t unbounded(Call& call, uint32_t buffer, uint32_t fmt, uint32_t args) {
  // The text and its NUL fit in 16 MiB.
  text::Formatted out = format(call, fmt, kCrtStringLimit, args, kMaxFormattedBytes);
  if (out.length >= kMaxFormattedBytes) too_long(out.length);
  store_counts(call, out);
  call.write_cstr(buffer, out.text);
  return static_cast<int32_t>(out.length);
}

int32_t bounded(Call& call, uint32_t buffer, uint32_t count, uint32_t fmt, uint32_t args) {
  const uint64_t keep = std::min<uint64_t>(count, kMaxFormattedBytes + 1);
  text::Formatted out = format(call, fmt, kCrtStringLimit, args, keep);
  const text::BoundedCopy plan = text::bounded_copy(count, out.length);
  if (plan.bytes + (plan.terminator ? 1 : 0) > kMaxFormattedBytes) too_long(plan.bytes);
  store_counts(call, out);
  ArenaView view(call.arena());
  return checked(text::vsnprintf_copy_out(view, buffer, count, out));
}

}  // namespace

int32_t sprintf(Call& call, uint32_t buffer, uint32_t format, VarArgs args) {
  return unbounded(call, buffer, format, args.address);
}

int32_t vsprintf(Call& call, uint32_t buffer, uint32_t format, uint32_t va) {
  return unbounded(call, buffer, format, va);
}

int32_t _snprintf(Call& call, uint32_t buffer, uint32_t count, uint32_t format, VarArgs args) {
  return bounded(call, buffer, count, format, args.address);
}

int32_t _vsnprintf(Call& call, uint32_t buffer, uint32_t count, uint32_t format, uint32_t va) {
  return bounded(call, buffer, count, format, va);
}

// Prints on the host's standard output in call order (flushed, so it comes before the exit
// report and survives a fault); with --headless nothing is printed. The length either way.
int32_t printf(Call& call, uint32_t fmt, VarArgs args) {
  const text::Formatted out = whole_text(call, fmt, args.address);
  if (!options_of(call.state()).headless) {
    std::fwrite(out.text.data(), 1, out.text.size(), stdout);
    std::fflush(stdout);
  }
  return static_cast<int32_t>(out.length);
}

// The text's own bytes go to a stream fopen opened; any other stream value writes nothing. A
// failed write answers -1 with the error bit in the flag word.
int32_t fprintf(Call& call, uint32_t stream, uint32_t fmt, VarArgs args) {
  const text::Formatted out = whole_text(call, fmt, args.address);
  HostFile* file = file_handle_get(call.state(), stream);
  if (file && !file_write(*file, reinterpret_cast<const uint8_t*>(out.text.data()), out.text.size())) {
    sync_file_flags(call, stream, *file);
    return -1;
  }
  return static_cast<int32_t>(out.length);
}

}  // namespace kavrin::msvcrt

namespace kavrin::user32 {

// As Windows: at most 1,023 bytes and a NUL are stored, and the count stored is the result.
int32_t wsprintfA(Call& call, uint32_t buffer, uint32_t format, VarArgs args) {
  text::Formatted out =
      msvcrt::format(call, format, msvcrt::kWsprintfFormatLimit, args.address, msvcrt::kWsprintfBuffer - 1);
  msvcrt::store_counts(call, out);
  call.write_cstr(buffer, out.text);
  return static_cast<int32_t>(out.text.size());
}

}  // namespace kavrin::user32
