// Host file I/O that goes on when a signal interrupts a call (EINTR): the runtime's thread
// suspension is a signal, and a read or write it lands in must not fail the guest's call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace kavrin {

// open(2) repeated while it is interrupted (a FIFO or a slow file system can block in it).
int open_retrying(const char* path, int flags, mode_t mode = 0);

// One read(2), write(2), pread(2) or pwrite(2), repeated while it is interrupted; what the last
// call answered (a short count is not repeated).
ssize_t read_retrying(int fd, void* buffer, size_t n);
ssize_t write_retrying(int fd, const void* bytes, size_t n);
ssize_t pread_retrying(int fd, void* buffer, size_t n, off_t offset);
ssize_t pwrite_retrying(int fd, const void* bytes, size_t n, off_t offset);

// Writes all of `bytes`, going on after short writes. Answers the count written and the errno of
// a failure (0 when all were written; EIO for a write that made no progress).
std::pair<size_t, int> write_all(int fd, const void* bytes, size_t n);

// Backs the whole host pages within [p, p + n) with memory for writing in one call, where the
// host can, rather than a fault a page as they are first written. Contents are unchanged.
void populate_pages(void* p, size_t n);

// The whole file at `path`; the errno of a failure.
Result<std::vector<uint8_t>, int> read_whole_file(const std::string& path);

}  // namespace kavrin
