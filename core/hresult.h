// The COM result codes every emulated COM interface answers with (Direct3D 8, DirectSound and
// DirectInput name their own codes beside their objects).
#pragma once

#include <cstdint>

namespace kavrin {

inline constexpr uint32_t kSOk = 0x00000000;
inline constexpr uint32_t kSFalse = 0x00000001;
inline constexpr uint32_t kENotImpl = 0x80004001;
inline constexpr uint32_t kENoInterface = 0x80004002;
inline constexpr uint32_t kEPointer = 0x80004003;
inline constexpr uint32_t kEFail = 0x80004005;
inline constexpr uint32_t kEFileNotFound = 0x80070002;
inline constexpr uint32_t kEOutOfMemory = 0x8007000E;
inline constexpr uint32_t kEInvalidArg = 0x80070057;

}  // namespace kavrin
