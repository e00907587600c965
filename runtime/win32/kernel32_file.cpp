// kernel32 files: open, read, write, seek, size, delete, copy and the standard handles.
#include "runtime/win32/kernel32_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/host_io.h"
#include "core/utf8.h"
#include "runtime/win32/errors.h"
#include "runtime/win32/kernel32_directory.h"
#include "runtime/win32/kernel32_state.h"
#include "runtime/win32/path.h"
#include "runtime/win32/structs.h"
#include "runtime/write_watch.h"

namespace kavrin::kernel32 {
namespace {

// Maps guest file calls onto host descriptors kept as FileObject entries in the handle table.
// CreateFileA and CreateFileW meet in create_file; reads, writes and seeks then find the
// descriptor by handle and share its one file position. Transfers finish before the handler
// returns, so overlapped requests are seeks followed by ordinary transfers, and
// GetOverlappedResult just reads back the stored count. Guest outputs of transfers are checked
// before any data moves, and host errors are turned into last-error codes by host_failure.
constexpr uint32_t kInvalidHandle = 0xFFFFFFFF;
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4, kTruncateExisting = 5;
// Fixed values that are not table entries. WriteFile and GetFileType test for them before the
// table, so a table handle with one of these values would be hidden.
constexpr uint32_t kStdInput = 1, kStdOutput = 2, kStdError = 3;

FileObject* file_entry(Call& call, uint32_t handle) {
  HandleEntry* entry = object_handle_get(call.state(), handle);
  return entry ? std::get_if<FileObject>(entry) : nullptr;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// CreateFileA and CreateFileW once the name is known.
uint32_t create_file(Call& call, const std::string& name, uint32_t access, uint32_t disposition) {
  const bool read = (access & kGenericRead) != 0;
  const bool write = (access & kGenericWrite) != 0;
  int flags = O_CLOEXEC;
  // The creating and truncating cases keep want_write true even if the guest asked just to read,
  // because truncation needs a writable descriptor. CREATE_ALWAYS with read access thus opens
  // O_RDWR, with write access alone O_WRONLY. Access 0 counts as reading.
  bool want_read = read || access == 0, want_write = true;
  switch (disposition) {
    case kCreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
    case kCreateAlways:
      flags |= O_CREAT | O_TRUNC;
      break;
    case kOpenExisting:
      // Asks the host for no more than the guest did, so a read-only file can still be opened for
      // reading. With neither access bit set the file is opened read-only.
      want_read = read || !write;
      want_write = write;
      break;
    case kOpenAlways:
      flags |= O_CREAT;
      want_read = read || !write;
      want_write = write;
      break;
    case kTruncateExisting:
      flags |= O_TRUNC;
      break;
    default:
      call.set_last_error(kErrorInvalidParameter);
      return kInvalidHandle;
  }
  flags |= want_read && want_write ? O_RDWR : want_write ? O_WRONLY : O_RDONLY;
  const std::string host = host_path_for(call, name);
  // Must be sampled before the open, which may create the file itself.
  const bool existed = exists(host);
  const int fd = open_retrying(host.c_str(), flags, 0666);
  if (fd < 0) return host_failure(call, errno, kInvalidHandle);
  struct stat st;
  // The host lets a directory be opened read-only, so success of the open does not rule one out.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    // A directory is no file to the guest, as on Windows.
    ::close(fd);
    call.set_last_error(kErrorAccessDenied);
    return kInvalidHandle;
  }
  const bool creating = disposition == kCreateNew || disposition == kCreateAlways || disposition == kOpenAlways;
  if (creating) invalidate_path_cache(host);
  // The call succeeds either way; the last error tells the guest whether the file was there
  // before.
  call.set_last_error(existed && (disposition == kCreateAlways || disposition == kOpenAlways) ? kErrorAlreadyExists
                                                                                               : kErrorSuccess);
  // From here the handle entry holds the descriptor, together with the host path it was opened by.
  return alloc_object_handle(call.state(), HandleEntry{FileObject{fd, host}});
}

std::optional<OVERLAPPED> read_overlapped(Call& call, uint32_t lpOverlapped) {
  if (lpOverlapped == 0) return std::nullopt;
  return Ptr<OVERLAPPED>{lpOverlapped}.read(call);
}

// An overlapped request starts at its own offset.
bool seek_to_offset(const FileObject& file, const OVERLAPPED& overlapped) {
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  // OffsetHigh 1 and Offset 0x10 give 0x100000010. With the top bit set the offset is negative and
  // lseek refuses it.
  const off_t offset = static_cast<off_t>(uint64_t{overlapped.OffsetHigh} << 32 | overlapped.Offset);
  return ::lseek(file.fd, offset, SEEK_SET) >= 0;
}

// Every request is synchronous: it completes before the handler returns, with its count in the
// OVERLAPPED and its event signalled.
void complete_overlapped(Call& call, uint32_t lpOverlapped, const OVERLAPPED& overlapped, uint32_t count) {
  // Status 0 and the byte count fill the first 8 bytes of the structure, the same range that
  // ReadFile and WriteFile check in advance.
  call.write_u32(lpOverlapped + offsetof(OVERLAPPED, Internal), 0);
  call.write_u32(lpOverlapped + offsetof(OVERLAPPED, InternalHigh), count);
  if (overlapped.hEvent == 0) return;
  HandleEntry* entry = object_handle_get(call.state(), overlapped.hEvent);
  // An hEvent that names no event is passed over, and the transfer still counts as complete.
  if (auto* event = entry ? std::get_if<EventObject>(entry) : nullptr) {
    event->signalled = true;
    sync_of(call.state()).wake = true;
  }
}

}  // namespace

// Sharing, security, flags and template are ignored, so asking for overlapped mode changes nothing
// about the handle.
uint32_t CreateFileA(Call& call, PathA lpFileName, uint32_t dwDesiredAccess, uint32_t, uint32_t,
                     uint32_t dwCreationDisposition, uint32_t, uint32_t) {
  return create_file(call, lpFileName.read(call), dwDesiredAccess, dwCreationDisposition);
}

uint32_t CreateFileW(Call& call, uint32_t lpFileName, uint32_t dwDesiredAccess, uint32_t, uint32_t,
                     uint32_t dwCreationDisposition, uint32_t, uint32_t) {
  constexpr uint32_t kLimit = 512;
  std::u16string units;
  // Reads one unit at a time and stops at the NUL, so memory behind the name is not touched. The
  // NUL must be among the first 512 units, which leaves 511 for the name.
  for (uint32_t i = 0;; ++i) {
    // A name with no end within the limit is refused rather than cut to another name.
    if (i == kLimit) {
      call.set_last_error(kErrorFilenameExcedRange);
      return kInvalidHandle;
    }
    auto bytes = call.read_bytes(lpFileName + 2 * i, 2);
    const auto unit = static_cast<char16_t>(load_le16(bytes.data()));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return create_file(call, utf16_to_utf8(units), dwDesiredAccess, dwCreationDisposition);
}

uint32_t ReadFile(Call& call, uint32_t hFile, uint32_t lpBuffer, uint32_t nNumberOfBytesToRead,
                  Ptr<uint32_t> lpNumberOfBytesRead, uint32_t lpOverlapped) {
  const std::optional<OVERLAPPED> overlapped = read_overlapped(call, lpOverlapped);
  FileObject* file = file_entry(call, hFile);
  if (!file) {
    call.set_last_error(kErrorInvalidHandle);
    return 0;
  }
  // Moves the descriptor's own position, so a later request without OVERLAPPED goes on from where
  // this one ends.
  if (overlapped && !seek_to_offset(*file, *overlapped)) return host_failure(call, errno, 0);
  // Every guest write is checked before the host read moves the file pointer.
  call.check_writable(lpBuffer, nNumberOfBytesToRead);
  if (!lpNumberOfBytesRead.null()) call.check_writable(lpNumberOfBytesRead.address, 4);
  if (overlapped) call.check_writable(lpOverlapped, offsetof(OVERLAPPED, Offset));
  // The kernel cannot fault into a write-watched range (a locked buffer); it fails with EFAULT.
  mark_written(call.arena(), lpBuffer, nNumberOfBytesToRead);
  const ssize_t k = read_retrying(file->fd, call.arena().host(lpBuffer), nNumberOfBytesToRead);
  if (k < 0) return host_failure(call, errno, 0);
  // A short read is a success, and end of file is one with count 0.
  const uint32_t count = static_cast<uint32_t>(k);
  if (!lpNumberOfBytesRead.null()) lpNumberOfBytesRead.write(call, count);
  if (overlapped) complete_overlapped(call, lpOverlapped, *overlapped, count);
  call.set_last_error(kErrorSuccess);
  return 1;
}

uint32_t WriteFile(Call& call, uint32_t hFile, uint32_t lpBuffer, uint32_t nNumberOfBytesToWrite,
                   Ptr<uint32_t> lpNumberOfBytesWritten, uint32_t lpOverlapped) {
  const auto span = call.read_bytes(lpBuffer, nNumberOfBytesToWrite);
  // Works on a private copy, so the data stays fixed even if another guest thread changes the
  // buffer during the write.
  const std::vector<uint8_t> bytes(span.begin(), span.end());
  const std::optional<OVERLAPPED> overlapped = read_overlapped(call, lpOverlapped);
  // A count that cannot be stored stops the thread before anything is written.
  if (!lpNumberOfBytesWritten.null()) call.check_writable(lpNumberOfBytesWritten.address, 4);
  if (overlapped) call.check_writable(lpOverlapped, offsetof(OVERLAPPED, Offset));
  uint32_t count = 0;
  if (hFile == kStdOutput || hFile == kStdError) {
    // In headless mode the text is dropped, but the guest is still told that all bytes were
    // written.
    count = nNumberOfBytesToWrite;
    if (!options_of(call.state()).headless && !bytes.empty()) {
      // The C runtime's printf writes to the same stdout stream, so the two keep their order.
      FILE* stream = hFile == kStdOutput ? stdout : stderr;
      const size_t taken = std::fwrite(bytes.data(), 1, bytes.size(), stream);
      int error = std::ferror(stream) ? errno : 0;
      // Standard output is flushed when the data holds a newline, so partial lines may stay in the
      // buffer. A failed flush counts as a failed write.
      if (taken == bytes.size() && hFile == kStdOutput && std::memchr(bytes.data(), '\n', bytes.size()) &&
          std::fflush(stream) != 0) {
        error = errno;
      }
      // The stream's error flag is sticky; left set, it would make later successful writes look
      // failed.
      std::clearerr(stream);
      // A closed stream takes everything.
      if (error != 0 && error != EBADF) {
        if (!lpNumberOfBytesWritten.null()) lpNumberOfBytesWritten.write(call, static_cast<uint32_t>(taken));
        return host_failure(call, error, 0);
      }
    }
  } else if (FileObject* file = file_entry(call, hFile)) {
    // A positioned write (a database page, a save slot) lands at its offset, as on Windows.
    if (overlapped && !seek_to_offset(*file, *overlapped)) return host_failure(call, errno, 0);
    const auto [written, error] = write_all(file->fd, bytes.data(), bytes.size());
    count = static_cast<uint32_t>(written);
    // The bytes that did get written are reported along with the failure.
    if (error != 0) {
      if (!lpNumberOfBytesWritten.null()) lpNumberOfBytesWritten.write(call, count);
      return host_failure(call, error, 0);
    }
  } else {
    call.set_last_error(kErrorInvalidHandle);
    return 0;
  }
  if (!lpNumberOfBytesWritten.null()) lpNumberOfBytesWritten.write(call, count);
  if (overlapped) complete_overlapped(call, lpOverlapped, *overlapped, count);
  call.set_last_error(kErrorSuccess);
  return 1;
}

uint32_t SetFilePointer(Call& call, uint32_t hFile, int32_t lDistanceToMove, Ptr<uint32_t> lpDistanceToMoveHigh,
                        uint32_t dwMoveMethod) {
  int64_t distance = lDistanceToMove;
  if (!lpDistanceToMoveHigh.null()) {
    // With a high half present, the low half must be unsigned, or its sign would overwrite the
    // high bits. High 0xFFFFFFFF and low 0xFFFFFFF0 give -16. Without it the low half alone is a
    // signed distance.
    distance = static_cast<int64_t>(uint64_t{lpDistanceToMoveHigh.read(call)} << 32 |
                                    static_cast<uint32_t>(lDistanceToMove));
  }
  // Guards the kWhence index below, which has entries for 0 to 2.
  if (dwMoveMethod > 2) {
    call.set_last_error(kErrorInvalidParameter);
    return 0xFFFFFFFF;
  }
  FileObject* file = file_entry(call, hFile);
  if (!file) {
    call.set_last_error(kErrorInvalidHandle);
    return 0xFFFFFFFF;
  }
  // Checked before the seek, so an output that cannot be stored leaves the position unmoved.
  if (!lpDistanceToMoveHigh.null()) call.check_writable(lpDistanceToMoveHigh.address, 4);
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  const off_t position = ::lseek(file->fd, distance, kWhence[dwMoveMethod]);
  if (position < 0) return host_failure(call, errno, 0xFFFFFFFF);
  if (!lpDistanceToMoveHigh.null()) lpDistanceToMoveHigh.write(call, static_cast<uint32_t>(uint64_t(position) >> 32));
  // A position whose low half is 0xFFFFFFFF looks like a failure in the return value, so this
  // cleared last error is what tells them apart.
  call.set_last_error(kErrorSuccess);
  return static_cast<uint32_t>(position);
}

uint32_t GetFileSize(Call& call, uint32_t hFile, Ptr<uint32_t> lpFileSizeHigh) {
  FileObject* file = file_entry(call, hFile);
  if (!file) {
    call.set_last_error(kErrorInvalidHandle);
    return 0xFFFFFFFF;
  }
  struct stat st;
  if (::fstat(file->fd, &st) != 0) return host_failure(call, errno, 0xFFFFFFFF);
  // Split in two for the guest: 5 GiB is 0x140000000, giving high 1 and low 0x40000000. fstat
  // leaves the file position where it was.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!lpFileSizeHigh.null()) lpFileSizeHigh.write(call, static_cast<uint32_t>(size >> 32));
  call.set_last_error(kErrorSuccess);
  return static_cast<uint32_t>(size);
}

uint32_t GetFileType(Call& call, uint32_t hFile) {
  constexpr uint32_t kUnknown = 0, kDisk = 1, kChar = 2;
  if (hFile >= kStdInput && hFile <= kStdError) return kChar;
  return file_entry(call, hFile) ? kDisk : kUnknown;
}

uint32_t GetStdHandle(Call& call, uint32_t nStdHandle) {
  // The guest passes small negative numbers as unsigned words: 0xFFFFFFF5 is -11, standard output.
  switch (static_cast<int32_t>(nStdHandle)) {
    case -10:
      return kStdInput;
    case -11:
      return kStdOutput;
    case -12:
      return kStdError;
    default:
      call.set_last_error(kErrorInvalidParameter);
      return kInvalidHandle;
  }
}

uint32_t CopyFileA(Call& call, PathA lpExistingFileName, PathA lpNewFileName, uint32_t bFailIfExists) {
  const std::string source = host_path_of(call, lpExistingFileName);
  const std::string target = host_path_of(call, lpNewFileName);
  struct stat target_st;
  // Taken before the target is opened, since the open may create it. The same result serves the
  // identity check below.
  const bool target_exists = ::stat(target.c_str(), &target_st) == 0;
  if (bFailIfExists != 0 && target_exists) {
    call.set_last_error(kErrorAlreadyExists);
    return 0;
  }
  const int in = open_retrying(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return host_failure(call, errno, 0);
  struct stat source_st;
  if (::fstat(in, &source_st) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(in);
    return host_failure(call, error, 0);
  }
  if (S_ISDIR(source_st.st_mode)) {
    ::close(in);
    call.set_last_error(kErrorAccessDenied);
    return 0;
  }
  // One host file under two names (the "data" fallback): truncating the target would lose it.
  if (target_exists && target_st.st_dev == source_st.st_dev && target_st.st_ino == source_st.st_ino) {
    ::close(in);
    call.set_last_error(kErrorSharingViolation);
    return 0;
  }
  // This open empties the target, so the refusals above have to come before it.
  const int out = open_retrying(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return host_failure(call, error, 0);
  }
  int error = 0;
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    const ssize_t k = read_retrying(in, buffer.data(), buffer.size());
    if (k < 0) {
      error = errno;
      break;
    }
    if (k == 0) break;
    // A read may return less than the 64 KiB buffer, so just the k bytes received are written.
    error = write_all(out, buffer.data(), static_cast<size_t>(k)).second;
    if (error != 0) break;
  }
  // The mode given to open is cut by the umask and ignored for an existing target, so the source's
  // permission bits are set here. The mask drops the file type.
  if (error == 0 && ::fchmod(out, source_st.st_mode & 07777) != 0) error = errno;
  ::close(in);
  // Close can report a write error that came late, but it does not replace an earlier error.
  if (::close(out) != 0 && error == 0) error = errno;
  if (error != 0) return host_failure(call, error, 0);
  invalidate_path_cache(target);
  call.set_last_error(kErrorSuccess);
  return 1;
}

uint32_t DeleteFileA(Call& call, PathA lpFileName) {
  const std::string host = host_path_of(call, lpFileName);
  // A handle still open on the file keeps working, since the host removes just the name.
  if (::unlink(host.c_str()) != 0) return host_failure(call, errno, 0);
  invalidate_path_cache(host);
  call.set_last_error(kErrorSuccess);
  return 1;
}

uint32_t GetOverlappedResult(Call& call, uint32_t, uint32_t lpOverlapped, Ptr<uint32_t> lpNumberOfBytesTransferred,
                             uint32_t) {
  if (!lpNumberOfBytesTransferred.null()) {
    // ReadFile and WriteFile stored the count here before they returned, so there is nothing to
    // wait for and the wait argument is ignored.
    const uint32_t count = lpOverlapped == 0 ? 0 : call.read_u32(lpOverlapped + offsetof(OVERLAPPED, InternalHigh));
    lpNumberOfBytesTransferred.write(call, count);
  }
  call.set_last_error(kErrorSuccess);
  return 1;
}

}  // namespace kavrin::kernel32
