// msvcrt strings, memory and character classes.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::msvcrt {

// Declares the C runtime's string, memory and character handlers that the msvcrt table binds to
// guest import names. Guest pointers travel as plain 32-bit values beside the Call, never as host
// pointers, and the compares return signed results because callers test the sign. One memcpy
// serves both the memcpy and memmove rows, so it has to cope with overlapping ranges. The four
// name compares also have their handler and import-entry templates specialised here.
uint32_t memcpy(Call& call, uint32_t dst, uint32_t src, uint32_t n);  // also memmove
uint32_t memset(Call& call, uint32_t dst, uint32_t c, uint32_t n);
int32_t memcmp(Call& call, uint32_t a, uint32_t b, uint32_t n);
uint32_t strlen(Call& call, uint32_t s);
uint32_t strcpy(Call& call, uint32_t dst, uint32_t src);
uint32_t strncpy(Call& call, uint32_t dst, uint32_t src, uint32_t n);
int32_t strcmp(Call& call, uint32_t a, uint32_t b);
int32_t strncmp(Call& call, uint32_t a, uint32_t b, uint32_t n);
int32_t _stricmp(Call& call, uint32_t a, uint32_t b);
int32_t _strnicmp(Call& call, uint32_t a, uint32_t b, uint32_t n);
uint32_t strcat(Call& call, uint32_t dst, uint32_t src);
uint32_t strncat(Call& call, uint32_t dst, uint32_t src, uint32_t n);
uint32_t strchr(Call& call, uint32_t s, uint32_t c);
uint32_t strrchr(Call& call, uint32_t s, uint32_t c);
uint32_t strstr(Call& call, uint32_t s, uint32_t sub);
uint32_t wcslen(Call& call, uint32_t s);
uint32_t isspace(Call& call, uint32_t c);
uint32_t isdigit(Call& call, uint32_t c);
uint32_t iswascii(Call& call, uint32_t c);
// C's strtok carries its scan position from one call to the next when `s` is null, so it depends
// on more than its arguments; its table row is the plain cdecl kind, not the unlocked one.
uint32_t strtok(Call& call, uint32_t s, uint32_t delims);

}  // namespace kavrin::msvcrt

namespace kavrin::win32 {

// Defined beside the compares (msvcrt_string.cpp), which then run in line in their handlers and
// import row entries: real programs call them millions of times with short names.
template <>
void cdecl_handler<&msvcrt::strcmp>(HandlerResult&, HandlerEnv&, GuestContext&);
// A specialisation must be declared before anything instantiates the template for that function,
// so a unit that names these handlers in a table row needs this header first.
template <>
void cdecl_handler<&msvcrt::strncmp>(HandlerResult&, HandlerEnv&, GuestContext&);
template <>
void cdecl_handler<&msvcrt::_stricmp>(HandlerResult&, HandlerEnv&, GuestContext&);
template <>
void cdecl_handler<&msvcrt::_strnicmp>(HandlerResult&, HandlerEnv&, GuestContext&);
template <>
KAVRIN_SERVICE_ABI void typed_import_entry<&msvcrt::strcmp, false>(GuestContext*, uint32_t) noexcept;
template <>
KAVRIN_SERVICE_ABI void typed_import_entry<&msvcrt::strncmp, false>(GuestContext*, uint32_t) noexcept;
template <>
KAVRIN_SERVICE_ABI void typed_import_entry<&msvcrt::_stricmp, false>(GuestContext*, uint32_t) noexcept;
template <>
KAVRIN_SERVICE_ABI void typed_import_entry<&msvcrt::_strnicmp, false>(GuestContext*, uint32_t) noexcept;

}  // namespace kavrin::win32
