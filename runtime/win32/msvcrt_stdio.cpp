// Streams over host files with one 8 KiB read-ahead buffer each; writes go out at once. Host
// failures are answers (0, EOF, the error bit), never a stop of the thread. No CRLF translation:
// "t" and "b" are ignored, as the game's files are read and written as bytes.
#include "runtime/win32/msvcrt_stdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/host_io.h"
#include "runtime/win32/guest_text.h"
#include "runtime/win32/kernel32_directory.h"
#include "runtime/win32/msvcrt_state.h"
#include "runtime/win32/path.h"
#include "runtime/write_watch.h"

namespace kavrin::msvcrt {

namespace {

constexpr uint32_t kEof = 0xFFFFFFFF;

HostFile* stream_of(const Call& call, uint32_t stream) { return file_handle_get(call.state(), stream); }

void empty_buffer(HostFile& file) {
  file.read_pos = 0;
  file.fill_end = 0;
}

void write_flag_word(const Call& call, uint32_t stream, uint32_t flags) {
  call.write_u32(stream + kFileFlagOffset, flags);
}

// The open(2) flags and base bits of a mode text; none for a mode that is not "r", "w" or "a".
struct OpenMode {
  int flags = 0;
  uint32_t base = 0;
  bool creates = false;
};
std::optional<OpenMode> decode_mode(std::string_view mode) {
  if (mode.empty()) return std::nullopt;
  const bool update = mode.find('+') != std::string_view::npos;
  OpenMode m;
  switch (mode[0]) {
    case 'r':
      m.flags = update ? O_RDWR : O_RDONLY;
      m.base = update ? kFileUpdate : kFileRead;
      return m;
    case 'w':
      m.flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      m.flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      return std::nullopt;
  }
  m.base = update ? kFileUpdate : kFileWrite;
  m.creates = true;
  return m;
}

}  // namespace

void sync_file_flags(const Call& call, uint32_t stream, const HostFile& file) {
  write_flag_word(call, stream,
                  file.mode_flags | (file.eof ? kFileEof : 0u) | (file.error ? kFileError : 0u));
}

uint32_t fopen(Call& call, CrtStr path, Str<16> mode_text) {
  const std::string guest_path = path.read(call);
  const std::optional<OpenMode> mode = decode_mode(mode_text.read(call));
  if (!mode) return 0;
  const std::string host = host_path_for(call, guest_path);
  HostFile file(open_retrying(host.c_str(), mode->flags | O_CLOEXEC, 0666), mode->base);
  if (file.fd < 0) return 0;
  // Linux opens a directory for reading; Windows gives no stream for one.
  struct stat st;
  if (::fstat(file.fd, &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  if (mode->creates) invalidate_path_cache(host);
  auto block = heap_alloc(call.heap(), call.arena(), kFileBlockSize, true);
  if (!block) fail(RuntimeError::Heap{block.error()});  // the host file closes with `file`
  write_flag_word(call, *block, mode->base);
  file_handle_insert(call.state(), *block, std::move(file));
  return *block;
}

uint32_t fclose(Call& call, uint32_t stream) {
  if (!close_file_handle(call.state(), stream)) return kEof;
  (void)heap_free(call.heap(), call.arena(), stream);  // a block the game freed itself stays freed
  return 0;
}

uint32_t fread(Call& call, uint32_t buffer, uint32_t size, uint32_t count, uint32_t stream) {
  const uint64_t total = uint64_t{size} * count;
  if (total == 0) return 0;
  HostFile* file = stream_of(call, stream);
  if (!file) return 0;
  call.check_writable(buffer, total);
  mark_written(call.arena(), buffer, total);
  const size_t got = file_read(*file, call.arena().host(buffer), total);
  sync_file_flags(call, stream, *file);
  return static_cast<uint32_t>(got / size);
}

uint32_t fwrite(Call& call, uint32_t buffer, uint32_t size, uint32_t count, uint32_t stream) {
  const uint64_t total = uint64_t{size} * count;
  if (total == 0) return 0;
  const std::span<const uint8_t> bytes = call.read_bytes(buffer, total);
  HostFile* file = stream_of(call, stream);
  if (!file) return 0;
  const bool written = file_write(*file, bytes.data(), bytes.size());
  sync_file_flags(call, stream, *file);
  return written ? count : 0;
}

uint32_t fgetc(Call& call, uint32_t stream) {
  HostFile* file = stream_of(call, stream);
  if (!file) return kEof;
  const std::optional<uint8_t> byte = file_getc(*file);
  sync_file_flags(call, stream, *file);
  return byte ? *byte : kEof;
}

// At most n - 1 bytes, up to and with a newline; nothing is stored when no byte came.
uint32_t fgets(Call& call, uint32_t buffer, int32_t n, uint32_t stream) {
  if (n <= 0) return 0;
  HostFile* file = stream_of(call, stream);
  if (!file) return 0;
  std::string line;
  while (line.size() < static_cast<uint32_t>(n) - 1) {
    const std::optional<uint8_t> byte = file_getc(*file);
    if (!byte) break;
    line.push_back(static_cast<char>(*byte));
    if (*byte == '\n') break;
  }
  sync_file_flags(call, stream, *file);
  if (line.empty()) return 0;
  call.write_cstr(buffer, line);
  return buffer;
}

// The guest's own bytes go to the file (no text conversion). A failed write answers EOF with
// the error bit in the flag word; an unknown stream writes nothing and answers 0.
uint32_t fputs(Call& call, uint32_t string, uint32_t stream) {
  if (string == 0) return 0;
  const std::string bytes = raw_cstr(call, string, kCrtStringLimit);
  HostFile* file = stream_of(call, stream);
  if (!file) return 0;
  if (file_write(*file, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return 0;
  sync_file_flags(call, stream, *file);
  return kEof;
}

// On the host's standard output in call order with printf; nothing with --headless.
uint32_t puts(Call& call, CrtStr string) {
  if (string.null()) return 0;
  std::string text = string.read(call);
  if (options_of(call.state()).headless) return 0;
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

uint32_t fseek(Call& call, uint32_t stream, int32_t offset, uint32_t origin) {
  if (origin > SEEK_END) return kEof;
  HostFile* file = stream_of(call, stream);
  if (!file) return kEof;
  file->eof = 0;
  int64_t to = offset;
  // SEEK_CUR is relative to what the game has read, not to the read-ahead.
  if (origin == SEEK_CUR) to -= static_cast<int64_t>(file->fill_end - file->read_pos);
  empty_buffer(*file);
  const bool moved = ::lseek(file->fd, static_cast<off_t>(to), static_cast<int>(origin)) >= 0;
  if (!moved) file->error = 1;
  sync_file_flags(call, stream, *file);
  return moved ? 0 : kEof;
}

uint32_t ftell(Call& call, uint32_t stream) {
  HostFile* file = stream_of(call, stream);
  if (!file) return kEof;
  const off_t at = ::lseek(file->fd, 0, SEEK_CUR);
  if (at < 0) return kEof;
  const uint64_t ahead = file->fill_end - file->read_pos;
  return static_cast<uint64_t>(at) < ahead ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(at) - ahead);
}

// A failed seek shows only in ferror: the flag word gets the base bits alone.
uint32_t rewind(Call& call, uint32_t stream) {
  HostFile* file = stream_of(call, stream);
  if (!file) return 0;
  file->eof = 0;
  file->error = 0;
  empty_buffer(*file);
  if (::lseek(file->fd, 0, SEEK_SET) < 0) file->error = 1;
  write_flag_word(call, stream, file->mode_flags);
  return 0;
}

uint32_t feof(Call& call, uint32_t stream) {
  const HostFile* file = stream_of(call, stream);
  return file && file->eof ? 1 : 0;
}

uint32_t ferror(Call& call, uint32_t stream) {
  const HostFile* file = stream_of(call, stream);
  return file && file->error ? 1 : 0;
}

uint32_t clearerr(Call& call, uint32_t stream) {
  HostFile* file = stream_of(call, stream);
  if (!file) return 0;
  file->eof = 0;
  file->error = 0;
  write_flag_word(call, stream, file->mode_flags);
  return 0;
}

// Writes are never buffered; a flush only puts the descriptor back at the stream's position.
// fflush(NULL) has nothing to do.
uint32_t fflush(Call& call, uint32_t stream) {
  if (stream == 0) return 0;
  if (HostFile* file = stream_of(call, stream)) (void)file_sync_position(*file);
  return 0;
}

}  // namespace kavrin::msvcrt
