// Maps the guest's Windows paths onto the case-sensitive host tree under a base directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavrin {

// Host path for a guest path (drive letter, "\\?\" prefix, either separator, any letter case)
// below `base`. Never fails: a path that does not exist is returned all the same. ".." never
// climbs above `base`. Falls back to the "data" subdirectory when the path is missing.
std::string translate_guest_path(std::string_view base, std::string_view guest_path);

// Joins `components` to `base`, matching each against the real directory entries ignoring
// ASCII case; from the first missing or non-directory component on, the rest is appended as is.
std::string resolve_path_components(std::string_view base,
                                    const std::vector<std::string_view>& components);

// Forgets the cached listings of `host_path` and of its parent; called after creating or
// deleting a file or directory there.
void invalidate_path_cache(std::string_view host_path);

// The guest path rule: "\\?\", a leading separator or a drive ("X:") name a path from the game
// directory (every drive is the game directory), anything else one from the current directory.
// A relative path whose ".." climbs above the current directory climbs on toward the game
// directory, never above it.
std::string guest_to_host_path(std::string_view game_dir, std::string_view current_dir,
                               std::string_view guest_path);

// The guest's "C:\..." form of a host path: its components below the game directory (all of
// them when it does not lie below it), joined by "\"; "C:\" for the game directory itself.
std::string host_to_guest_path(std::string_view host_path, std::string_view game_dir);

// Windows file-name match ignoring ASCII case: '?' is one byte, '*' any run of bytes.
bool wildcard_match(std::string_view pattern, std::string_view name);

}  // namespace kavrin
