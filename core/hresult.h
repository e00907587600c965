// The COM result codes the emulated COM interfaces answer with: the common ones, then those of
// Direct3D 8, DirectSound and DirectInput.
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

inline constexpr uint32_t kD3dOk = 0x00000000;
inline constexpr uint32_t kD3dErrInvalidCall = 0x8876086C;
inline constexpr uint32_t kD3dErrNotAvailable = 0x8876086A;
inline constexpr uint32_t kD3dErrOutOfVideoMemory = 0x8876017C;

inline constexpr uint32_t kDsErrBadFormat = 0x88780064;

inline constexpr uint32_t kDiErrInputLost = 0x8007001E;

}  // namespace kavrin
