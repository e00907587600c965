// kernel32 directories, attributes, the current directory and drives.
#include "runtime/win32/kernel32_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/ascii.h"
#include "runtime/win32/errors.h"
#include "runtime/win32/kernel32_state.h"
#include "runtime/win32/path.h"

namespace kavrin::win32 {

// Turns guest paths into host paths and serves directory, attribute and drive queries on them.
// Paths are resolved against the game directory and the current directory, which is stored in host
// form and turned back into guest form when the guest asks for it. Handlers that create or remove
// a directory drop the path cache entry for it once the host call succeeds. Host failures pass
// through one errno mapping, and drive type and free space are fixed answers that look at no disk.
std::string host_path_for(const Call& call, std::string_view guest_path) {
  Win32State& state = call.state();
  return guest_to_host_path(options_of(state).game_dir, directory_of(state).current_dir, guest_path);
}

std::string host_path_of(const Call& call, PathA name) { return host_path_for(call, name.read(call)); }

uint32_t host_error_code(int error) {
  switch (error) {
    case ENOENT:
      return kErrorFileNotFound;
    case EEXIST:
      return kErrorFileExists;
    case EINVAL:
      return kErrorInvalidParameter;
    default:
      return kErrorAccessDenied;
  }
}

// The errno comes in as an argument, so a caller that must close descriptors first can save it
// beforehand.
uint32_t host_failure(const Call& call, int error, uint32_t failure) {
  call.set_last_error(host_error_code(error));
  return failure;
}

}  // namespace kavrin::win32

namespace kavrin::kernel32 {
namespace {

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// GetCurrentDirectoryA and GetFullPathNameA: the text and its NUL when they fit, else the size
// needed. Answers whether it was written.
bool write_path_text(const Call& call, const std::string& text, uint32_t nBufferLength, uint32_t lpBuffer,
                     uint32_t& eax) {
  // The two answers differ by the NUL. For the 7 characters of C:\GAME, a buffer of 7 gives 8 and
  // stays untouched, while a buffer of 8 is filled and gives 7.
  if (lpBuffer == 0 || text.size() >= nBufferLength) {
    eax = static_cast<uint32_t>(text.size() + 1);
    return false;
  }
  call.write_cstr(lpBuffer, text);
  call.set_last_error(kErrorSuccess);
  eax = static_cast<uint32_t>(text.size());
  return true;
}

}  // namespace

uint32_t GetCurrentDirectoryA(Call& call, uint32_t nBufferLength, uint32_t lpBuffer) {
  Win32State& state = call.state();
  uint32_t eax = 0;
  write_path_text(call, host_to_guest_path(directory_of(state).current_dir, options_of(state).game_dir), nBufferLength,
                  lpBuffer, eax);
  return eax;
}

uint32_t SetCurrentDirectoryA(Call& call, PathA lpPathName) {
  std::string host = host_path_of(call, lpPathName);
  // Checked before it is stored, because later relative paths are resolved against this directory.
  if (!is_directory(host)) {
    call.set_last_error(kErrorPathNotFound);
    return 0;
  }
  directory_of(call.state()).current_dir = std::move(host);
  call.set_last_error(kErrorSuccess);
  return 1;
}

uint32_t GetFullPathNameA(Call& call, PathA lpFileName, uint32_t nBufferLength, uint32_t lpBuffer,
                          Ptr<uint32_t> lpFilePart) {
  const std::string text = host_to_guest_path(host_path_of(call, lpFileName), options_of(call.state()).game_dir);
  uint32_t eax = 0;
  // Checks the second output before the first is written, so a bad lpFilePart leaves the buffer
  // alone. The size condition must stay the same as in write_path_text.
  if (lpBuffer != 0 && text.size() < nBufferLength && !lpFilePart.null()) call.check_writable(lpFilePart.address, 4);
  if (write_path_text(call, text, nBufferLength, lpBuffer, eax) && !lpFilePart.null()) {
    const size_t sep = text.rfind('\\');
    // For C:\A\B.TXT the last separator is at 4, so the answer is lpBuffer + 5. A path ending in a
    // backslash has no file part and gives 0. With no separator, npos + 1 wraps to 0 and the whole
    // text counts as the name.
    lpFilePart.write(call, sep + 1 == text.size() ? 0 : lpBuffer + static_cast<uint32_t>(sep + 1));
  }
  return eax;
}

uint32_t CreateDirectoryA(Call& call, PathA lpPathName, uint32_t) {
  const std::string host = host_path_of(call, lpPathName);
  if (::mkdir(host.c_str(), 0777) != 0) {
    // Handled apart from host_failure, which would report the file-exists code 80 for the same
    // errno.
    if (errno == EEXIST) {
      call.set_last_error(kErrorAlreadyExists);
      return 0;
    }
    return host_failure(call, errno, 0);
  }
  invalidate_path_cache(host);
  call.set_last_error(kErrorSuccess);
  return 1;
}

uint32_t RemoveDirectoryA(Call& call, PathA lpPathName) {
  const std::string host = host_path_of(call, lpPathName);
  if (::rmdir(host.c_str()) != 0) return host_failure(call, errno, 0);
  invalidate_path_cache(host);
  call.set_last_error(kErrorSuccess);
  return 1;
}

uint32_t GetFileAttributesA(Call& call, PathA lpFileName) {
  const std::string host = host_path_of(call, lpFileName);
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return host_failure(call, errno, 0xFFFFFFFF);
  call.set_last_error(kErrorSuccess);
  return S_ISDIR(st.st_mode) ? kFileAttributeDirectory : kFileAttributeNormal;
}

// Looks at the first letter alone: c is the fixed disk, d the CD-ROM, and other letters have no
// root. A null pointer means the current drive and counts as fixed.
uint32_t GetDriveTypeA(Call& call, PathA lpRootPathName) {
  constexpr uint32_t kNoRootDir = 1, kFixed = 3, kCdRom = 5;
  if (lpRootPathName.null()) return kFixed;
  const std::string root = lpRootPathName.read(call);
  if (root.empty()) return kNoRootDir;
  const char letter = ascii_lower(root[0]);
  if (letter == 'c') return kFixed;
  if (letter == 'd') return kCdRom;
  return kNoRootDir;
}

uint32_t GetDiskFreeSpaceExA(Call& call, uint32_t, Ptr<uint64_t> lpFreeBytesAvailableToCaller,
                             Ptr<uint64_t> lpTotalNumberOfBytes, Ptr<uint64_t> lpTotalNumberOfFreeBytes) {
  // 2,147,483,648 bytes are reported for both the total and the free space. Null outputs are
  // skipped.
  constexpr uint64_t kTwoGiB = 0x80000000;
  for (const Ptr<uint64_t>& out : {lpFreeBytesAvailableToCaller, lpTotalNumberOfBytes, lpTotalNumberOfFreeBytes}) {
    if (!out.null()) out.write(call, kTwoGiB);
  }
  return 1;
}

}  // namespace kavrin::kernel32
