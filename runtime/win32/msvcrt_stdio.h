// msvcrt stdio streams: a guest FILE pointer is a 32-byte heap block with a host file behind it
// (Win32State::crt_files). No stream value means stdin, stdout or stderr.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin {
struct HostFile;
}

namespace kavrin::msvcrt {

// The FILE block's flag word: the base bits fixed at fopen, end of file and error.
inline constexpr uint32_t kFileRead = 0x01, kFileWrite = 0x02, kFileEof = 0x10, kFileUpdate = 0x80,
                          kFileError = 0x20;
inline constexpr uint32_t kFileBlockSize = 32;
inline constexpr uint32_t kFileFlagOffset = 12;

// Rewrites the flag word of the FILE block at `stream` from the host file's flags.
void sync_file_flags(const Call& call, uint32_t stream, const HostFile& file);

uint32_t fopen(Call& call, CrtStr path, Str<16> mode);
uint32_t fclose(Call& call, uint32_t stream);
uint32_t fread(Call& call, uint32_t buffer, uint32_t size, uint32_t count, uint32_t stream);
uint32_t fwrite(Call& call, uint32_t buffer, uint32_t size, uint32_t count, uint32_t stream);
uint32_t fgetc(Call& call, uint32_t stream);
uint32_t fgets(Call& call, uint32_t buffer, int32_t n, uint32_t stream);
uint32_t fputs(Call& call, uint32_t string, uint32_t stream);
uint32_t puts(Call& call, CrtStr string);
uint32_t fseek(Call& call, uint32_t stream, int32_t offset, uint32_t origin);
uint32_t ftell(Call& call, uint32_t stream);
uint32_t rewind(Call& call, uint32_t stream);
uint32_t feof(Call& call, uint32_t stream);
uint32_t ferror(Call& call, uint32_t stream);
uint32_t clearerr(Call& call, uint32_t stream);
uint32_t fflush(Call& call, uint32_t stream);

}  // namespace kavrin::msvcrt
