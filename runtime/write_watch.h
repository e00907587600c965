// Write-watched memory: a page-aligned host range is made read-only, its first write faults, the
// fault handler marks the range written and makes it writable again, and the write is retried.
// Lets the graphics side re-upload guest buffers only after the game wrote into them.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kavrin {

struct GuestArena;

inline constexpr size_t kWriteWatchSlots = 64;

// Starts or re-arms watching [address, address + length): the written flag is cleared and the
// pages become read-only. False for an empty, overflowing or not page-aligned range (nothing is
// rounded), a full table or a failed mprotect. Installs write_watch_fault when it is not the
// SIGSEGV handler, keeping the replaced handler for faults outside every watched range.
bool write_watch_register(uint64_t address, uint64_t length);

// Stops watching the range registered with exactly this address and length and makes it
// writable; any other range is left alone.
void write_watch_unregister(uint64_t address, uint64_t length);

// The written flag of the range registered with exactly this address and length; none when no
// such range is watched. Takes no lock and leaves the flag as it is.
std::optional<bool> write_watch_query(uint64_t address, uint64_t length);

// Marks every watched range that overlaps [address, address + length) written and makes it
// writable, as a fault there would. Call before the kernel writes into such memory (read(2) into
// guest memory): the kernel fails with EFAULT instead of faulting, and the data would be lost.
void write_watch_mark_written(uint64_t address, uint64_t length);

// The SIGSEGV handler. A write into a watched range marks it and returns; any other fault goes
// to the handler that was in place before, as the kernel would deliver it (SA_RESETHAND
// honoured, so a report that re-raises ends the process once), or to the default action.
void write_watch_fault(int signal, siginfo_t* info, void* context);

// sigaction(SIGSEGV, action, previous) that keeps write watching working. While write_watch_fault
// is the handler it stays in place, and `action` becomes the handler it passes other faults to;
// `previous` receives the one it passed them to before. Otherwise plain sigaction. The fault
// report installs and restores itself through this, so that a restore while guest threads still
// run cannot take watching away from them. Returns false when sigaction fails.
bool write_watch_sigaction(const struct sigaction& action, struct sigaction* previous);

// The same operations on guest ranges of an arena (guest address A is host address base + A).
// Ranges that are not committed in the arena are refused: false, none, or nothing done.
bool watch_writes(const GuestArena& arena, uint32_t address, uint64_t length);
std::optional<bool> is_written(const GuestArena& arena, uint32_t address, uint64_t length);
void unwatch_writes(const GuestArena& arena, uint32_t address, uint64_t length);
// Before a host read (file data) lands in [address, address + length) of guest memory.
void mark_written(const GuestArena& arena, uint32_t address, uint64_t length);

}  // namespace kavrin
