// Code pages and locale: one narrow encoding, UTF-8, and one wide, UTF-16, whatever code page the
// game names; fixed answers for US English with the Western code page.
#include "runtime/win32/kernel32_locale.h"

#include <string>

#include "core/bytes.h"
#include "core/utf8.h"
#include "runtime/win32/errors.h"
#include "runtime/win32/guest_text.h"

namespace kavrin::kernel32 {

namespace {

// Answers locale queries with constants and converts guest text between UTF-8 and UTF-16. Both
// conversions ignore the code page and flags, build the whole result on the host, and only then
// compare its length with the destination count. A count of 0 therefore asks for the length, and a
// buffer that is too small receives nothing.
constexpr uint32_t kAnsiCodePage = 1252;
constexpr uint32_t kUsEnglish = 0x0409;
// A count of -1 takes the string to its terminator, which must lie within this many bytes or units.
constexpr uint64_t kTerminatedLimit = 65536;

}  // namespace

uint32_t GetACP(Call&) { return kAnsiCodePage; }

uint32_t GetThreadLocale(Call&) { return kUsEnglish; }

// Every query is answered with "1".
uint32_t GetLocaleInfoA(Call& call, uint32_t, uint32_t, uint32_t lpLCData, int32_t cchData) {
  // The 2 counts "1" and its terminator. This test comes first, so a null buffer is a length query
  // even with a negative count.
  if (lpLCData == 0 || cchData == 0) return 2;
  if (cchData < 0) {
    call.set_last_error(kErrorInvalidParameter);
    return 0;
  }
  if (cchData == 1) {
    call.set_last_error(kErrorInsufficientBuffer);
    return 0;
  }
  call.write_bytes(lpLCData, "1", 2);
  return 2;
}

uint32_t MultiByteToWideChar(Call& call, uint32_t, uint32_t, uint32_t lpMultiByteStr, int32_t cbMultiByte,
                             uint32_t lpWideCharStr, int32_t cchWideChar) {
  if (lpMultiByteStr == 0 || cbMultiByte == 0) {
    call.set_last_error(kErrorInvalidParameter);
    return 0;
  }
  std::u16string units;
  if (cbMultiByte < 0) {
    // With a negative count the terminator is converted and counted too: "ab" gives 3, while an
    // explicit count of 2 gives 2 and no terminator.
    std::string bytes = raw_cstr(call, lpMultiByteStr, kTerminatedLimit);
    bytes.push_back('\0');
    units = utf8_to_utf16({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  } else {
    units = utf8_to_utf16(call.read_bytes(lpMultiByteStr, static_cast<uint32_t>(cbMultiByte)));
  }
  const auto n = static_cast<uint32_t>(units.size());
  // A length query returns before the last error is touched.
  if (cchWideChar == 0) return n;
  if (cchWideChar < 0 || static_cast<uint32_t>(cchWideChar) < n) {
    call.set_last_error(kErrorInsufficientBuffer);
    return 0;
  }
  for (uint32_t i = 0; i < n; ++i) {
    // Guest units are stored low byte first: 0x20AC becomes AC 20.
    const uint8_t unit[2] = {static_cast<uint8_t>(units[i]), static_cast<uint8_t>(units[i] >> 8)};
    call.write_bytes(lpWideCharStr + 2 * i, unit, 2);
  }
  call.set_last_error(kErrorSuccess);
  return n;
}

uint32_t WideCharToMultiByte(Call& call, uint32_t, uint32_t, uint32_t lpWideCharStr, int32_t cchWideChar,
                             uint32_t lpMultiByteStr, int32_t cbMultiByte, uint32_t, uint32_t) {
  if (lpWideCharStr == 0 || cchWideChar == 0) {
    call.set_last_error(kErrorInvalidParameter);
    return 0;
  }
  std::u16string units;
  if (cchWideChar < 0) {
    units = checked(text::read_wide_cstr(ArenaView(call.arena()), lpWideCharStr, kTerminatedLimit));
    units.push_back(u'\0');
  } else {
    // The count is in 16-bit units, so twice as many bytes are read.
    auto bytes = call.read_bytes(lpWideCharStr, 2 * uint64_t{static_cast<uint32_t>(cchWideChar)});
    units.resize(static_cast<uint32_t>(cchWideChar));
    for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(load_le16(&bytes[2 * i]));
  }
  const std::string bytes = utf16_to_utf8(units);
  // Counted in bytes, not characters: the single unit 0x20AC needs 3, so a buffer sized by the
  // unit count can be too small.
  const auto n = static_cast<uint32_t>(bytes.size());
  if (cbMultiByte == 0) return n;
  if (cbMultiByte < 0 || static_cast<uint32_t>(cbMultiByte) < n) {
    call.set_last_error(kErrorInsufficientBuffer);
    return 0;
  }
  call.write_bytes(lpMultiByteStr, bytes.data(), n);
  call.set_last_error(kErrorSuccess);
  return n;
}

}  // namespace kavrin::kernel32
