// The few advapi32 and msvcp70 entries the game imports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/win32/handler.h"

namespace kavrin::advapi32 {

uint32_t RegOpenKeyA(Call& call, uint32_t hKey, uint32_t lpSubKey, Ptr<uint32_t> phkResult);
uint32_t RegQueryValueExA(Call& call, uint32_t hKey, uint32_t lpValueName, uint32_t lpReserved, uint32_t lpType,
                          uint32_t lpData, uint32_t lpcbData);

}  // namespace kavrin::advapi32

namespace kavrin::msvcp70 {

// std::basic_string<char> members (thiscall) and operator< (cdecl).
uint32_t basic_string_from_cstr(Call& call, This self, uint32_t text);
uint32_t basic_string_copy(Call& call, This self, uint32_t other);
uint32_t basic_string_destroy(Call& call, This self);
uint32_t basic_string_less(Call& call, uint32_t left, uint32_t right);

// The basic_string layout in guest memory.
void write_guest_std_string(const Call& call, uint32_t self, std::string_view bytes);
std::string read_guest_std_string(const Call& call, uint32_t self);

}  // namespace kavrin::msvcp70
