// Windows structures as the 32-bit guest lays them out. Both hosts are little-endian and align
// these fields as the guest does; the static_asserts hold the sizes and offsets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrin::win32 {

// The thread block a guest thread's FS points at (its first fields, NT_TIB, and the ids).
struct THREAD_BLOCK {
  uint32_t ExceptionList;  // 0xFFFFFFFF: end of the chain
  // The stack grows downwards, so the base is its high end and the limit its low end.
  uint32_t StackBase;
  uint32_t StackLimit;
  uint32_t SubSystemTib;
  uint32_t FiberData;
  uint32_t ArbitraryUserPointer;
  // Guest address of this block itself, which lets guest code turn an FS-relative access into an
  // ordinary pointer.
  uint32_t Self;
  uint32_t EnvironmentPointer;
  uint32_t UniqueProcess;
  uint32_t UniqueThread;
  uint32_t ActiveRpcHandle;
  uint32_t ThreadLocalStoragePointer;
  uint32_t ProcessEnvironmentBlock;
};
// Guest code reaches these fields by fixed FS offsets: six 4-byte fields precede Self, giving
// 0x18, and nine precede UniqueThread, giving 0x24.
static_assert(offsetof(THREAD_BLOCK, Self) == 0x18 && offsetof(THREAD_BLOCK, UniqueThread) == 0x24);
static_assert(offsetof(THREAD_BLOCK, ProcessEnvironmentBlock) == 0x30);

// Callers put the size in the first field, which tells this form (148) from the extended one
// (156).
struct OSVERSIONINFOA {
  uint32_t dwOSVersionInfoSize;
  uint32_t dwMajorVersion;
  uint32_t dwMinorVersion;
  uint32_t dwBuildNumber;
  uint32_t dwPlatformId;
  char szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOA) == 148);

struct OSVERSIONINFOEXA {
  // Must stay first, so that a pointer to the extended form also serves as one to the short form.
  OSVERSIONINFOA base;
  uint16_t wServicePackMajor;
  uint16_t wServicePackMinor;
  uint16_t wSuiteMask;
  uint8_t wProductType;
  uint8_t wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXA) == 156 && offsetof(OSVERSIONINFOEXA, wProductType) == 154);

struct MEMORYSTATUS {
  uint32_t dwLength;
  uint32_t dwMemoryLoad;
  uint32_t dwTotalPhys;
  uint32_t dwAvailPhys;
  uint32_t dwTotalPageFile;
  uint32_t dwAvailPageFile;
  uint32_t dwTotalVirtual;
  uint32_t dwAvailVirtual;
};
static_assert(sizeof(MEMORYSTATUS) == 32);

// Pointers and handles are 32-bit guest values; host pointer types would enlarge the structure on
// a 64-bit host.
struct STARTUPINFOA {
  uint32_t cb;
  uint32_t lpReserved;
  uint32_t lpDesktop;
  uint32_t lpTitle;
  uint32_t dwX;
  uint32_t dwY;
  uint32_t dwXSize;
  uint32_t dwYSize;
  uint32_t dwXCountChars;
  uint32_t dwYCountChars;
  uint32_t dwFillAttribute;
  uint32_t dwFlags;
  uint16_t wShowWindow;
  uint16_t cbReserved2;
  uint32_t lpReserved2;
  uint32_t hStdInput;
  uint32_t hStdOutput;
  uint32_t hStdError;
};
static_assert(sizeof(STARTUPINFOA) == 68);

// The two leading 16-bit fields fill one 4-byte slot, so seven 4-byte fields later wProcessorLevel
// lands at 4 + 28 = 32.
struct SYSTEM_INFO {
  uint16_t wProcessorArchitecture;
  uint16_t wReserved;
  uint32_t dwPageSize;
  uint32_t lpMinimumApplicationAddress;
  uint32_t lpMaximumApplicationAddress;
  uint32_t dwActiveProcessorMask;
  uint32_t dwNumberOfProcessors;
  uint32_t dwProcessorType;
  uint32_t dwAllocationGranularity;
  uint16_t wProcessorLevel;
  uint16_t wProcessorRevision;
};
static_assert(sizeof(SYSTEM_INFO) == 36 && offsetof(SYSTEM_INFO, wProcessorLevel) == 32);

// Two halves keep the alignment at 4. A single 64-bit field would typically need 8 and push
// ftCreationTime in WIN32_FIND_DATAA from offset 4 to 8.
struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);

struct SYSTEMTIME {
  uint16_t wYear;
  // Months count from 1, while the day of the week counts from 0 for Sunday.
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

struct OVERLAPPED {
  uint32_t Internal;
  uint32_t InternalHigh;
  // Low half of a 64-bit file position: 0x100000010 is stored as Offset 0x10 and OffsetHigh 1.
  uint32_t Offset;
  uint32_t OffsetHigh;
  uint32_t hEvent;
};
static_assert(sizeof(OVERLAPPED) == 20);

struct WIN32_FIND_DATAA {
  uint32_t dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  uint32_t dwReserved0;
  uint32_t dwReserved1;
  char cFileName[260];
  char cAlternateFileName[14];
  // The names end at 44 + 260 + 14 = 318; these two bytes spell out the tail that 4-byte alignment
  // requires, making 320.
  uint16_t padding;
};
static_assert(sizeof(WIN32_FIND_DATAA) == 320 && offsetof(WIN32_FIND_DATAA, cFileName) == 44);

struct POINT {
  int32_t x;
  int32_t y;
};

// Width is right minus left, as the right and bottom edges lie outside the rectangle.
struct RECT {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};
static_assert(sizeof(RECT) == 16);

struct MSG {
  uint32_t hwnd;
  uint32_t message;
  uint32_t wParam;
  uint32_t lParam;
  uint32_t time;
  // Held by value: five 4-byte fields and this 8-byte point make 28.
  POINT pt;
};
static_assert(sizeof(MSG) == 28);

}  // namespace kavrin::win32
