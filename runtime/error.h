// The runtime's top-level error: what loading, the main-thread run and import handlers report.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/guest_abi.h"
#include "core/pe.h"
#include "core/result.h"
#include "runtime/arena.h"
#include "runtime/heap.h"
#include "runtime/loader.h"

namespace kavrin {

// One struct per kind; nested errors stay typed until the message is made.
struct RuntimeError {
  struct Io {
    std::string system_text;
  };
  struct Pe {
    PeError error;
  };
  struct Loader {
    LoaderError error;
  };
  struct Arena {
    ArenaError error;
  };
  struct Heap {
    HeapError error;
  };
  struct ImportCount {
    uint64_t count;
  };
  struct EntryVa {
    uint32_t address;
  };
  struct CallbackVa {
    uint32_t address;
  };
  // Not a failure of the handler: the guest code it ran ended the thread, and the thread ends
  // with that code's exit reason and trap; or it longjmped, and the jump goes on from the
  // handler's caller.
  struct CallbackStopped {
    uint32_t address;
    uint32_t reason;
    uint32_t detail;
  };
  struct HandlerFailed {
    std::string message;
  };

  using Kind = std::variant<Io, Pe, Loader, Arena, Heap, ImportCount, EntryVa, CallbackVa, CallbackStopped,
                            HandlerFailed>;
  Kind kind;

  template <AlternativeOf<Kind> K>
  RuntimeError(K k) : kind(std::move(k)) {}

  std::string message() const;
};

// "Running", "Returned", ... ; "Unknown" outside the eight.
const char* exit_reason_name(uint32_t reason);

}  // namespace kavrin
