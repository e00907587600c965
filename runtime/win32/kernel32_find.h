// kernel32 directory search.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/win32/handler.h"

namespace kavrin::kernel32 {

uint32_t FindFirstFileA(Call& call, PathA lpFileName, uint32_t lpFindFileData);
uint32_t FindNextFileA(Call& call, uint32_t hFindFile, uint32_t lpFindFileData);
uint32_t FindClose(Call& call, uint32_t hFindFile);

// A search pattern against a name: the wildcard match, and as on Windows a pattern ending in
// ".*" also takes a dotless name that its part before ".*" takes ("*.*" lists "README").
bool find_pattern_match(std::string_view pattern, std::string_view name);

}  // namespace kavrin::kernel32
