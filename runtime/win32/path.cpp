// Guest Windows paths mapped onto the case-sensitive host tree.
#include "runtime/win32/path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "core/ascii.h"
#include "core/utf8.h"

namespace kavrin {
namespace {

// Lower-cased entry name -> name as stored on the host.
using DirListing = std::unordered_map<std::string, std::string>;

// Holds one lower-cased listing per directory, so that a path in the wrong letter case can be
// matched without rereading the disk. Translation splits a guest path into components, tries cheap
// spellings, then walks down with lookup_entry, which fills this cache. Readers share the lock;
// storing or erasing a listing takes it exclusively. A listing stays until invalidate_path_cache
// drops it, so code that creates or deletes files has to call that afterwards.
struct DirListingCache {
  std::shared_mutex lock;
  std::unordered_map<std::string, DirListing> listings;  // keyed by normalised directory path
};

// Lets invalidate_path_cache see whether a cache exists without constructing one. Null means no
// lookup has yet needed it, hence nothing to forget.
std::atomic<DirListingCache*> g_cache_created{nullptr};

DirListingCache& dir_listing_cache() {
  static DirListingCache cache;
  // Runs once, after `cache` is constructed; the release store pairs with the acquire load in
  // invalidate_path_cache, so a thread that sees the pointer also sees a finished object.
  static const bool published = [] {
    g_cache_created.store(&cache, std::memory_order_release);
    return true;
  }();
  (void)published;
  return cache;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void join(std::string& path, std::string_view component) {
  // An empty base stays relative to the working directory rather than becoming the root.
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(component);
}

// Splits a host path into the components that make two spellings of one path equal: empty
// pieces and "." after the first piece do not count.
struct PathParts {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

// Example: "/a//./b/" gives absolute with {a, b}, while "./a" keeps its leading dot as {., a}.
// ".." is kept as a part, not resolved. The parts are views into `path`, which must outlive them.
PathParts split_host_path(std::string_view path) {
  PathParts out;
  out.absolute = !path.empty() && path.front() == '/';
  size_t pos = 0;
  // `<=` lets the piece after the last separator be taken, even an empty one; `pos` then becomes
  // size + 1 and ends the loop.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view piece = path.substr(pos, next - pos);
    const bool leading = out.parts.empty() && !out.absolute;
    if (!piece.empty() && (piece != "." || leading)) out.parts.push_back(piece);
    pos = next + 1;
  }
  return out;
}

// Joins just the first `count` parts, so one split yields both a directory's key and its parent's:
// {a, b} absolute gives "/a/b" for 2, "/a" for 1 and "/" for 0.
std::string cache_key(bool absolute, const std::vector<std::string_view>& parts, size_t count) {
  std::string key = absolute ? "/" : "";
  for (size_t i = 0; i < count; ++i) {
    if (i) key.push_back('/');
    key.append(parts[i]);
  }
  return key;
}

std::string cache_key(std::string_view path) {
  PathParts p = split_host_path(path);
  return cache_key(p.absolute, p.parts, p.parts.size());
}

std::optional<DirListing> list_directory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  DirListing listing;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == ".." || !is_valid_utf8(name)) continue;
    // Two host names that differ only in ASCII case share a key; the one readdir returns last
    // wins.
    listing.insert_or_assign(ascii_lower(name), std::string(name));
  }
  ::closedir(d);
  return listing;
}

// The host name of `key` inside directory `dir`, listing the directory on first use.
std::optional<std::string> lookup_entry(const std::string& dir, const std::string& key) {
  DirListingCache& cache = dir_listing_cache();
  const std::string dir_key = cache_key(dir);
  {
    std::shared_lock read(cache.lock);
    auto it = cache.listings.find(dir_key);
    if (it != cache.listings.end()) {
      auto found = it->second.find(key);
      // A cached listing is final: a name absent from it is reported missing without touching the
      // disk.
      if (found == it->second.end()) return std::nullopt;
      return found->second;
    }
  }
  // The directory is read with no lock held, so a slow disk does not stall other lookups. Two
  // threads may both miss and list it; the later store replaces the earlier. A directory that
  // cannot be opened is not cached and is tried again next time.
  std::optional<DirListing> listing = list_directory(dir);
  if (!listing) return std::nullopt;
  std::optional<std::string> result;
  // The name is copied out before the listing is moved into the cache.
  if (auto found = listing->find(key); found != listing->end()) result = found->second;
  std::unique_lock write(cache.lock);
  cache.listings.insert_or_assign(dir_key, std::move(*listing));
  return result;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The normal components of `host_path` below `game_dir`; all of them when it is not below it.
std::vector<std::string_view> components_below(std::string_view host_path, std::string_view game_dir) {
  PathParts path = split_host_path(host_path);
  PathParts game = split_host_path(game_dir);
  size_t skip = 0;
  // Compares whole components, not characters, so "/games/ab" does not count as below "/games/a".
  if (path.absolute == game.absolute && game.parts.size() <= path.parts.size() &&
      std::equal(game.parts.begin(), game.parts.end(), path.parts.begin())) {
    skip = game.parts.size();
  }
  std::vector<std::string_view> out;
  for (size_t i = skip; i < path.parts.size(); ++i) {
    if (path.parts[i] != "." && path.parts[i] != "..") out.push_back(path.parts[i]);
  }
  return out;
}

}  // namespace

// Chooses the base directory, then leaves the real work to translate_guest_path. With game "/g"
// and current "/g/save", "a.sav" is looked up below "/g/save", but "..\x.dat" climbs, becomes
// "save\..\x.dat" and is looked up below "/g".
std::string guest_to_host_path(std::string_view game_dir, std::string_view current_dir,
                               std::string_view guest_path) {
  const std::string_view s = guest_path;
  const bool drive = s.size() >= 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':';
  if (s.rfind("\\\\?\\", 0) == 0 || (!s.empty() && is_separator(s[0])) || drive) {
    return translate_guest_path(game_dir, s);
  }
  // Does a ".." climb above the current directory?
  int64_t depth = 0;
  bool climbs = false;
  size_t pos = 0;
  while (pos <= s.size() && !climbs) {
    size_t next = pos;
    while (next < s.size() && !is_separator(s[next])) ++next;
    std::string_view piece = s.substr(pos, next - pos);
    pos = next + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // Tested before the decrement: "a\..\b" goes 1, 0, 1 and stays inside, while "a\..\..\b"
      // meets its second ".." at depth 0 and climbs.
      climbs = depth == 0;
      --depth;
    } else {
      ++depth;
    }
  }
  if (!climbs) return translate_guest_path(current_dir, s);
  // Spelled from the game directory, whose translation stops every ".." at its top.
  std::string from_top;
  for (std::string_view c : components_below(current_dir, game_dir)) {
    from_top.append(c);
    from_top.push_back('\\');
  }
  from_top.append(s);
  return translate_guest_path(game_dir, from_top);
}

// Example: "/g/save/a.txt" with game directory "/g" gives "C:\save\a.txt". The prefix already ends
// in a backslash, so the first component adds none.
std::string host_to_guest_path(std::string_view host_path, std::string_view game_dir) {
  std::string out = "C:\\";
  bool first = true;
  for (std::string_view c : components_below(host_path, game_dir)) {
    if (!first) out.push_back('\\');
    first = false;
    out += utf8_lossy(reinterpret_cast<const uint8_t*>(c.data()), c.size());
  }
  return out;
}

// Tries three spellings, cheapest first: as given, all lower case, then component by component
// against the directory listings. The first two cost one stat each and leave the cache alone.
std::string resolve_path_components(std::string_view base,
                                    const std::vector<std::string_view>& components) {
  std::string direct(base);
  for (std::string_view c : components) join(direct, c);
  if (components.empty() || path_exists(direct)) return direct;

  std::string lowered(base);
  for (std::string_view c : components) join(lowered, ascii_lower(c));
  if (path_exists(lowered)) return lowered;

  // Walks down using the stored spelling: for "Maps/Town.DAT" on a host holding "MAPS/town.dat",
  // the lookups find "MAPS", then "town.dat".
  std::string current(base);
  bool current_is_dir = is_directory(current);
  for (std::string_view c : components) {
    std::optional<std::string> found;
    if (current_is_dir) found = lookup_entry(current, ascii_lower(c));
    if (found) {
      join(current, *found);
      current_is_dir = is_directory(current);
    } else {
      join(current, c);
      // Stops further lookups, since nothing can be listed below a component that was not found.
      current_is_dir = false;
    }
  }
  return current;
}

// Strips the prefix and drive, folds "." and "..", then resolves against `base`. Leading
// separators vanish as empty pieces, so "C:\a", "\a" and "a" all give the same components.
std::string translate_guest_path(std::string_view base, std::string_view guest_path) {
  std::string_view rest = guest_path;
  if (rest.size() >= 4 && rest.substr(0, 4) == "\\\\?\\") rest.remove_prefix(4);
  if (rest.size() >= 2 && ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')) &&
      rest[1] == ':') {
    rest.remove_prefix(2);
  }

  std::vector<std::string_view> components;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t next = rest.find_first_of("\\/", pos);
    if (next == std::string_view::npos) next = rest.size();
    std::string_view piece = rest.substr(pos, next - pos);
    pos = next + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // Never above the base: a ".." with nothing collected is dropped.
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.push_back(piece);
  }

  std::string resolved = resolve_path_components(base, components);
  if (path_exists(resolved)) return resolved;
  // No second try when the path already starts with "data" in any case, or names the base itself.
  if (components.empty() || ascii_lower(components.front()) == "data") return resolved;

  std::vector<std::string_view> with_data;
  with_data.reserve(components.size() + 1);
  with_data.push_back("data");
  with_data.insert(with_data.end(), components.begin(), components.end());
  std::string fallback = resolve_path_components(base, with_data);
  if (path_exists(fallback)) return fallback;
  // With neither place holding it, the answer is the plain path, so a file the guest is about to
  // create goes there and not under "data".
  return resolved;
}

void invalidate_path_cache(std::string_view host_path) {
  DirListingCache* cache = g_cache_created.load(std::memory_order_acquire);
  if (!cache) return;
  PathParts p = split_host_path(host_path);
  std::unique_lock write(cache->lock);
  cache->listings.erase(cache_key(p.absolute, p.parts, p.parts.size()));
  // The parent's listing holds this entry's name, so it goes too. The root and an empty path have
  // no parts and thus no parent.
  if (!p.parts.empty()) cache->listings.erase(cache_key(p.absolute, p.parts, p.parts.size() - 1));
}

// Linear scan that remembers only the latest '*'. On a mismatch that star swallows one more byte
// and matching resumes after it: "a*b" on "axbyb" first ends at the inner "b", then retries until
// the last one fits. Trailing stars may match nothing.
bool wildcard_match(std::string_view pattern_in, std::string_view name_in) {
  const std::string pattern = ascii_lower(pattern_in);
  const std::string name = ascii_lower(name_in);
  size_t p = 0;
  size_t s = 0;
  std::optional<size_t> star;
  size_t mark = 0;
  while (s < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[s])) {
      ++p;
      ++s;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p;
      mark = s;
      ++p;
    } else if (star) {
      p = *star + 1;
      ++mark;
      s = mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace kavrin
