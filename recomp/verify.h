// Decides whether an executable may be recompiled: refuses DLLs and copy-protected builds,
// recognises the supported build by its SHA-1, and reports what it saw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/pe.h"

namespace kavrin {

enum class VerdictKind { Supported, Clean, Rejected, Unsupported };

struct Verdict {
  VerdictKind kind = VerdictKind::Clean;
  std::string text;                // Supported: the profile name; Unsupported: the reason
  std::vector<std::string> items;  // Clean: warnings; Rejected: findings (at least one)

  // Rejected and Unsupported stop every command with exit status 2.
  bool refused() const { return kind == VerdictKind::Rejected || kind == VerdictKind::Unsupported; }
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
