// Decides whether an executable may be recompiled: refuses DLLs and copy-protected builds,
// recognises the supported build by its SHA-1, and reports what it saw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/pe.h"
#include "core/result.h"

namespace kavrin {

// One struct per verdict; the variant's index is the verdict's code.
struct Verdict {
  struct Supported {
    std::string profile;
    bool operator==(const Supported&) const = default;
  };
  struct Clean {
    std::vector<std::string> warnings;
    bool operator==(const Clean&) const = default;
  };
  struct Rejected {
    std::vector<std::string> findings;  // at least one
    bool operator==(const Rejected&) const = default;
  };
  struct Unsupported {
    std::string reason;
    bool operator==(const Unsupported&) const = default;
  };

  using Kind = std::variant<Supported, Clean, Rejected, Unsupported>;
  Kind kind = Clean{};

  Verdict() = default;
  template <AlternativeOf<Kind> K>
  Verdict(K k) : kind(std::move(k)) {}

  // Rejected and Unsupported stop every command with exit status 2.
  bool refused() const {
    return std::holds_alternative<Rejected>(kind) || std::holds_alternative<Unsupported>(kind);
  }
  bool operator==(const Verdict&) const = default;
};

struct VerifyReport {
  std::optional<double> entropy;  // bits per byte of the entry section (or ".text")
  Verdict verdict;
  std::string sha1_hex;
  uint32_t entry_va = 0;
};

extern const char kSupportedProfileName[];
extern const char kStrictRefusal[];

// The supported build's digest, fixed at build time.
Sha1Digest supported_sha1();

VerifyReport verify_pe(const PeImage& image);
// Same, against a given supported digest (tests).
VerifyReport verify_pe(const PeImage& image, const Sha1Digest& supported);

std::string format_report(const VerifyReport& report);

// Why `compile` refuses this executable: the whole report when verification refused it, the
// strict message for an unrecognised build under --strict; nothing when it may be compiled.
std::optional<std::string> compile_refusal(const VerifyReport& report, bool strict);

// Shannon entropy in bits per byte; 0.0 for no bytes.
double shannon_entropy(const uint8_t* data, size_t size);

}  // namespace kavrin
