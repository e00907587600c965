// kernel32 code pages and locale.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::kernel32 {

// Declares the fixed locale answers and the two text conversions, which return the length written,
// the length needed when the destination count is 0, or 0 on failure.
uint32_t GetACP(Call& call);
uint32_t GetThreadLocale(Call& call);
uint32_t GetLocaleInfoA(Call& call, uint32_t Locale, uint32_t LCType, uint32_t lpLCData, int32_t cchData);
// cbMultiByte counts bytes, cchWideChar 16-bit units; a negative source count means
// zero-terminated.
uint32_t MultiByteToWideChar(Call& call, uint32_t CodePage, uint32_t dwFlags, uint32_t lpMultiByteStr,
                             int32_t cbMultiByte, uint32_t lpWideCharStr, int32_t cchWideChar);
uint32_t WideCharToMultiByte(Call& call, uint32_t CodePage, uint32_t dwFlags, uint32_t lpWideCharStr,
                             int32_t cchWideChar, uint32_t lpMultiByteStr, int32_t cbMultiByte, uint32_t lpDefaultChar,
                             uint32_t lpUsedDefaultChar);

}  // namespace kavrin::kernel32
