// Failures of guest memory access and of the host calls behind the guest arena. Apart from the
// arena itself so the text engines, which see guest memory through their own view, share it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "core/result.h"

namespace kavrin {

// One struct per kind, each with only the fields its message needs.
struct ArenaError {
  struct UnsupportedPageSize {
    uint64_t page_size;
    bool operator==(const UnsupportedPageSize&) const = default;
  };
  struct PointerWidth {
    bool operator==(const PointerWidth&) const = default;
  };
  struct MmapFailed {
    int32_t err_no;
    bool operator==(const MmapFailed&) const = default;
  };
  struct MprotectFailed {
    int32_t err_no;
    bool operator==(const MprotectFailed&) const = default;
  };
  struct MadviseFailed {
    int32_t err_no;
    bool operator==(const MadviseFailed&) const = default;
  };
  struct NullGuard {
    uint32_t address;
    bool operator==(const NullGuard&) const = default;
  };
  struct Overflow {
    uint32_t address;
    uint64_t length;
    bool operator==(const Overflow&) const = default;
  };
  struct Unmapped {
    uint32_t address;
    bool operator==(const Unmapped&) const = default;
  };
  struct ReadOnly {
    uint32_t address;
    bool operator==(const ReadOnly&) const = default;
  };
  struct UnterminatedString {
    uint32_t address;
    uint64_t limit;
    bool operator==(const UnterminatedString&) const = default;
  };

  using Kind = std::variant<UnsupportedPageSize, PointerWidth, MmapFailed, MprotectFailed, MadviseFailed, NullGuard,
                            Overflow, Unmapped, ReadOnly, UnterminatedString>;
  Kind kind;

  template <AlternativeOf<Kind> K>
  ArenaError(K k) : kind(std::move(k)) {}

  std::string message() const;
  bool operator==(const ArenaError&) const = default;
};

using ArenaResult = Result<Unit, ArenaError>;

}  // namespace kavrin
