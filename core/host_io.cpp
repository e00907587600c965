// Host file calls retried when a signal interrupts them.
#include "core/host_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kavrin {

namespace {

// Repeats a host call while it fails with EINTR, and builds whole-buffer writes and whole-file
// reads on those single calls. Other failures come back at once with errno still set, so callers
// must read errno before making another call.
template <typename Call>
ssize_t retrying(Call call) {
  ssize_t k;
  do {
    k = call();
  } while (k < 0 && errno == EINTR);
  return k;
}

}  // namespace

void populate_pages(void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Rounds the start up and the end down, so partly covered pages are left out. With 4096-byte
  // pages, p = 0x1001 and n = 0x3000 give 0x2000 to 0x4000.
  const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  // The result is dropped because pages that were not populated are still faulted in on first
  // write.
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

int open_retrying(const char* path, int flags, mode_t mode) {
  return static_cast<int>(retrying([&] { return ::open(path, flags, mode); }));
}

ssize_t read_retrying(int fd, void* buffer, size_t n) {
  return retrying([&] { return ::read(fd, buffer, n); });
}

ssize_t write_retrying(int fd, const void* bytes, size_t n) {
  return retrying([&] { return ::write(fd, bytes, n); });
}

ssize_t pread_retrying(int fd, void* buffer, size_t n, off_t offset) {
  return retrying([&] { return ::pread(fd, buffer, n, offset); });
}

ssize_t pwrite_retrying(int fd, const void* bytes, size_t n, off_t offset) {
  return retrying([&] { return ::pwrite(fd, bytes, n, offset); });
}

std::pair<size_t, int> write_all(int fd, const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t done = 0;
  while (done < n) {
    const ssize_t k = write_retrying(fd, p + done, n - done);
    // A write of 0 sets no errno and would keep this loop running for ever, so it is answered as
    // EIO.
    if (k <= 0) return {done, k < 0 ? errno : EIO};
    done += static_cast<size_t>(k);
  }
  return {done, 0};
}

Result<std::vector<uint8_t>, int> read_whole_file(const std::string& path) {
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(int{errno});
  // Read in place into a buffer of the size fstat gives, one byte over so that the read finding
  // the end needs no more room; a file fstat cannot size, or one that grows meanwhile, grows it.
  struct stat st;
  size_t expected = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) expected = size_t(st.st_size);
  std::vector<uint8_t> bytes;
  bytes.reserve(expected != 0 ? expected + 1 : 65536);
  // Runs between reserve and resize: the pages are backed before resize fills them with zeros.
  populate_pages(bytes.data(), bytes.capacity());
  bytes.resize(bytes.capacity());
  size_t filled = 0;
  for (;;) {
    // Doubles a full buffer, adding at least 64 KiB, so the read below never gets a length of 0,
    // whose answer would look like the end of the file.
    if (filled == bytes.size()) bytes.resize(filled + std::max<size_t>(filled, 65536));
    const ssize_t got = read_retrying(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      // Saved first, since close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return err(int{error});
    }
    if (got == 0) break;
    filled += size_t(got);
  }
  ::close(fd);
  bytes.resize(filled);
  return bytes;
}

}  // namespace kavrin
