// kernel32 directory search.
#include "runtime/win32/kernel32_find.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/ascii.h"
#include "core/utf8.h"
#include "runtime/win32/errors.h"
#include "runtime/win32/kernel32_directory.h"
#include "runtime/win32/kernel32_state.h"
#include "runtime/win32/path.h"
#include "runtime/win32/structs.h"

namespace kavrin::kernel32 {
namespace {

// Runs a directory search over a list taken once. FindFirstFileA splits the guest path into
// directory and pattern, gathers the matches, writes the first to the guest and stores them all in
// a FindObject behind a handle. FindNextFileA steps through that stored list and FindClose drops
// it, so host files that come or go in between do not change a running search.
constexpr uint32_t kInvalidHandle = 0xFFFFFFFF;

bool case_insensitive_less(const FindEntry& a, const FindEntry& b) { return ascii_lower(a.name) < ascii_lower(b.name); }

void write_find_data(const Call& call, uint32_t address, const FindEntry& entry) {
  WIN32_FIND_DATAA data{};
  data.dwFileAttributes = entry.directory ? kFileAttributeDirectory : kFileAttributeNormal;
  data.nFileSizeHigh = static_cast<uint32_t>(entry.size >> 32);
  // The cast keeps the low 32 bits: a size of 0x100000005 gives high 1 and low 5.
  data.nFileSizeLow = static_cast<uint32_t>(entry.size);
  // One byte is held back because data starts zeroed and the copy adds no terminator; a longer
  // name is cut to fit.
  const size_t n = std::min<size_t>(entry.name.size(), sizeof data.cFileName - 1);
  std::memcpy(data.cFileName, entry.name.data(), n);
  Ptr<WIN32_FIND_DATAA>{address}.write(call, data);
}

// Lists `dir`'s matching entries in case-insensitive order; none when it cannot be listed.
std::optional<std::vector<FindEntry>> list_matching(const std::string& dir, std::string_view pattern) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<FindEntry> found;
  while (const dirent* e = ::readdir(d)) {
    std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    // The pattern is tried on the converted name the guest will see, but the path below needs the
    // raw host bytes, since a lossy conversion may no longer name the file.
    FindEntry entry{utf8_lossy(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()), 0, false};
    if (!find_pattern_match(pattern, entry.name)) continue;
    // A symbolic link counts as what it points at, as for every open; a dangling one as itself.
    const std::string path = dir + "/" + std::string(raw);
    struct stat st;
    // If both calls fail, as when the file vanished after readdir, the entry is still listed, as a
    // plain file of size 0.
    if (::stat(path.c_str(), &st) == 0 || ::lstat(path.c_str(), &st) == 0) {
      entry.directory = S_ISDIR(st.st_mode);
      entry.size = static_cast<uint64_t>(st.st_size);
    }
    found.push_back(std::move(entry));
  }
  ::closedir(d);
  // readdir promises no order, so sorting makes the listing repeatable; names that differ only in
  // case keep the order readdir gave.
  std::stable_sort(found.begin(), found.end(), case_insensitive_less);
  return found;
}

}  // namespace

bool find_pattern_match(std::string_view pattern, std::string_view name) {
  if (wildcard_match(pattern, name)) return true;
  // The size test comes first because substr would throw on a pattern shorter than two characters.
  // "save.*" is retried as "save" and so takes a file named "save".
  return pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
         name.find('.') == std::string_view::npos && wildcard_match(pattern.substr(0, pattern.size() - 2), name);
}

uint32_t FindFirstFileA(Call& call, PathA lpFileName, uint32_t lpFindFileData) {
  const std::string text = lpFileName.read(call);
  // Either slash separates: "saves\*.dat" splits at 5 into directory "saves" and pattern "*.dat".
  const size_t sep = text.find_last_of("\\/");
  const std::string pattern = sep == std::string::npos ? text : text.substr(sep + 1);
  std::string dir;
  if (sep == std::string::npos) {
    dir = directory_of(call.state()).current_dir;
  } else if (sep == 0) {
    dir = options_of(call.state()).game_dir;  // "\*.dat": a leading separator names the game directory
  } else {
    dir = host_path_for(call, text.substr(0, sep));
  }
  auto host_entries = list_matching(dir, pattern);
  if (!host_entries) {
    call.set_last_error(kErrorPathNotFound);
    return kInvalidHandle;
  }
  std::vector<FindEntry> entries;
  // list_matching skips the dot entries and they are added here, ahead of the sorted names; sorted
  // with the rest, a name starting with "!" would come before them.
  for (const char* dots : {".", ".."}) {
    if (find_pattern_match(pattern, dots)) entries.push_back(FindEntry{dots, 0, true});
  }
  entries.insert(entries.end(), std::make_move_iterator(host_entries->begin()),
                 std::make_move_iterator(host_entries->end()));
  // The directory was listed but nothing matched, which the guest can tell from a missing path by
  // the error code.
  if (entries.empty()) {
    call.set_last_error(kErrorFileNotFound);
    return kInvalidHandle;
  }
  write_find_data(call, lpFindFileData, entries.front());
  // The stored index starts at 1 because entry 0 has just been written; that write must come
  // before the move empties the list.
  const uint32_t handle = alloc_object_handle(call.state(), HandleEntry{FindObject{std::move(entries), 1}});
  call.set_last_error(kErrorSuccess);
  return handle;
}

uint32_t FindNextFileA(Call& call, uint32_t hFindFile, uint32_t lpFindFileData) {
  HandleEntry* entry = object_handle_get(call.state(), hFindFile);
  FindObject* find = entry ? std::get_if<FindObject>(entry) : nullptr;
  if (!find) {
    call.set_last_error(kErrorInvalidHandle);
    return 0;
  }
  // Reaching the end leaves the handle open and the guest's buffer untouched, so further calls
  // give the same answer until FindClose.
  if (find->next >= find->entries.size()) {
    call.set_last_error(kErrorNoMoreFiles);
    return 0;
  }
  const FindEntry& next = find->entries[find->next++];
  write_find_data(call, lpFindFileData, next);
  call.set_last_error(kErrorSuccess);
  return 1;
}

uint32_t FindClose(Call& call, uint32_t hFindFile) {
  HandleEntry* entry = object_handle_get(call.state(), hFindFile);
  // The handle table also holds other kinds of object, so the type is checked to keep a file or
  // heap handle from being closed here.
  if (!entry || !std::holds_alternative<FindObject>(*entry)) {
    call.set_last_error(kErrorInvalidHandle);
    return 0;
  }
  close_object_handle(call.state(), hFindFile);
  call.set_last_error(kErrorSuccess);
  return 1;
}

}  // namespace kavrin::kernel32
