/*
 * Judges a parsed PE image and puts the judgement into words. verify_pe measures entropy first,
 * then settles the verdict in a fixed order: a DLL is unsupported, signs of copy protection
 * reject, a matching SHA-1 is supported, and what remains is Clean, perhaps with warnings.
 * format_report prints that report, and compile_refusal combines it with the strict flag into a
 * reason to stop or nothing. The functions share only constants, so a report depends on nothing
 * but the image and the digest.
 */
#include "recomp/verify.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/ascii.h"
#include "core/bytes.h"

namespace kavrin {
namespace {

#ifndef KAVRIN_SUPPORTED_SHA1
#define KAVRIN_SUPPORTED_SHA1 "0000000000000000000000000000000000000000"
#endif

// Both cases are accepted: 'b' and 'B' give 11. Anything else, the terminating NUL included, gives
// -1.
constexpr int hex_value(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// A text that is too short stops at its NUL, which is no hex digit, so nothing past its end is
// read; one that is too long fails the final test.
constexpr bool valid_digest_text(const char* s) {
  for (int i = 0; i < 40; ++i) {
    if (hex_value(s[i]) < 0) return false;
  }
  return s[40] == '\0';
}
static_assert(valid_digest_text(KAVRIN_SUPPORTED_SHA1), "KAVRIN_SUPPORTED_SHA1 must be 40 hex digits");

// Compared with lowercased names, so entries here and in the two DLL lists must be lower case.
// These are prefixes: ".cms_t" also matches a longer name that begins with it.
constexpr const char* kLoaderSectionPrefixes[] = {"stxt", ".icd", "clcd", ".sforce", "secdrv", ".cms_t", ".cms_d"};
constexpr const char* kHelperDlls[] = {"secdrv.sys", "dplayerx.dll"};
constexpr const char* kExpectedDlls[] = {"d3d8.dll", "dsound.dll", "dinput8.dll", "binkw32.dll"};
// A sample of n bytes cannot measure above log2(n) bits per byte, so a very short section says
// little about packing.
constexpr uint32_t kMinEntropyBytes = 1024;
constexpr double kEntropyLimit = 7.2;

// The section's raw bytes that lie inside the file.
std::pair<const uint8_t*, size_t> raw_bytes(const PeImage& image, const PeSection& s) {
  if (s.raw_size == 0 || s.raw_offset >= image.data.size()) return {nullptr, 0};
  // Added in 64 bits so that offset plus size cannot wrap. With a file of 0x1800 bytes, offset
  // 0x1000 and raw size 0x1000, only 0x800 bytes are returned.
  uint64_t end = std::min<uint64_t>(image.data.size(), uint64_t(s.raw_offset) + s.raw_size);
  return {image.data.data() + s.raw_offset, size_t(end - s.raw_offset)};
}

std::string format(const char* fmt, double a, double b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

}  // namespace

const char kSupportedProfileName[] = "Dezizud IZ u1.0 (zevidadaraz)";
const char kStrictRefusal[] = "strict verification enabled: PE hash is not in known supported profiles";

// Two digits make one byte: 'a' and '9' give 10 << 4 | 9 = 0xa9. The static_assert above ensures
// that hex_value never answers -1 here.
Sha1Digest supported_sha1() {
  static constexpr char kText[] = KAVRIN_SUPPORTED_SHA1;
  Sha1Digest d{};
  for (int i = 0; i < 20; ++i) d[i] = uint8_t(hex_value(kText[2 * i]) << 4 | hex_value(kText[2 * i + 1]));
  return d;
}

// The result runs from 0 for a single repeated value to 8 for an even spread; two values that each
// fill half the data give 1.
double shannon_entropy(const uint8_t* data, size_t size) {
  if (size == 0) return 0.0;
  size_t counts[256] = {};
  for (size_t i = 0; i < size; ++i) counts[data[i]]++;
  double n = double(size), h = 0.0;
  for (size_t c : counts) {
    // log2(0) is minus infinity, and 0 times that is NaN, which would spoil the whole sum.
    if (c == 0) continue;
    double p = double(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

VerifyReport verify_pe(const PeImage& image) { return verify_pe(image, supported_sha1()); }

VerifyReport verify_pe(const PeImage& image, const Sha1Digest& supported) {
  VerifyReport report;
  report.sha1_hex = sha1_hex(image.sha1);
  report.entry_va = image.entry_va();

  const PeSection* entry = nullptr;
  for (const PeSection& s : image.sections) {
    // Saturating sums keep a section near the top of the address space from wrapping round to low
    // addresses and seeming to hold the entry point.
    uint32_t start = saturating_add(image.image_base, s.virtual_address);
    uint32_t end = saturating_add(start, std::max(s.virtual_size, s.raw_size));
    if (start <= report.entry_va && report.entry_va < end) {
      entry = &s;
      break;
    }
  }
  // The fallback serves the reported entropy only: `entry` stays null, so the entry section checks
  // further down are skipped.
  const PeSection* measured = entry;
  if (!measured) {
    auto text = std::find_if(image.sections.begin(), image.sections.end(),
                             [](const PeSection& s) { return s.name == ".text"; });
    if (text != image.sections.end()) measured = &*text;
  }
  if (measured) {
    auto [bytes, size] = raw_bytes(image, *measured);
    report.entropy = shannon_entropy(bytes, size);
  }

  // 0x2000 is the DLL bit of the PE characteristics. The test follows the measurements, so a
  // refused DLL still reports its entropy.
  if (image.characteristics & 0x2000) {
    report.verdict = Verdict::Unsupported{"target PE is a DLL; expected an x86 executable (.exe)"};
    return report;
  }

  // Findings are collected rather than returned at the first, so that a rejection lists them
  // together.
  std::vector<std::string> findings;
  for (const PeSection& s : image.sections) {
    std::string lower = ascii_lower(s.name);
    for (const char* prefix : kLoaderSectionPrefixes) {
      if (lower.starts_with(prefix)) {
        findings.push_back("DRM/SafeDisc section '" + s.name + "' present");
        break;
      }
    }
  }
  if (entry) {
    auto [bytes, size] = raw_bytes(image, *entry);
    if (size >= kMinEntropyBytes) {
      double h = shannon_entropy(bytes, size);
      if (h > kEntropyLimit) {
        findings.push_back("entry section '" + entry->name + "' has high entropy (" +
                           format("%.2f > %.2f", h, kEntropyLimit) + ")");
      }
    }
    // The entry section's name counts against the image only if a ".text" section exists; a file
    // without one may name its code section freely.
    bool has_text = std::any_of(image.sections.begin(), image.sections.end(),
                                [](const PeSection& s) { return ascii_lower(s.name) == ".text"; });
    std::string entry_name = ascii_lower(entry->name);
    if (has_text && entry_name != "code" && entry_name != ".text") {
      findings.push_back("entry point lies in '" + entry->name + "' instead of '.text' or 'CODE'");
    }
  }
  for (const PeImport& imp : image.imports) {
    std::string dll = ascii_lower(imp.dll);
    for (const char* helper : kHelperDlls) {
      if (dll == helper) findings.push_back("imports SafeDisc helper '" + imp.dll + "'");
    }
  }

  // Findings outrank the digest: an image with any of them is rejected even if its SHA-1 matches.
  if (!findings.empty()) {
    report.verdict = Verdict::Rejected{std::move(findings)};
    return report;
  }
  if (image.sha1 == supported) {
    report.verdict = Verdict::Supported{kSupportedProfileName};
    return report;
  }
  // Absent DLLs are joined into a single warning, such as "d3d8.dll, binkw32.dll". It does not
  // refuse the image.
  std::string missing;
  for (const char* want : kExpectedDlls) {
    bool found = std::any_of(image.imports.begin(), image.imports.end(),
                             [&](const PeImport& imp) { return ascii_lower(imp.dll) == want; });
    if (found) continue;
    if (!missing.empty()) missing += ", ";
    missing += want;
  }
  Verdict::Clean clean;
  if (!missing.empty()) clean.warnings.push_back("missing expected QL4 DLL imports: " + missing);
  report.verdict = std::move(clean);
  return report;
}

std::string format_report(const VerifyReport& report) {
  char buf[64];
  std::string out = "SHA-1: " + report.sha1_hex + "\n";
  std::snprintf(buf, sizeof buf, "Entry VA: 0x%08x\n", report.entry_va);
  out += buf;
  // Empty when neither an entry section nor ".text" was found; the line is then left out.
  if (report.entropy) {
    std::snprintf(buf, sizeof buf, "Entry/Code entropy: %.3f bits/byte\n", *report.entropy);
    out += buf;
  }
  std::visit(Overloaded{
                 [&](const Verdict::Supported& v) { out += "Verdict: SUPPORTED (" + v.profile + ")\n"; },
                 [&](const Verdict::Clean& v) {
                   out += "Verdict: CLEAN PE (unverified hash)\n";
                   for (const std::string& w : v.warnings) out += "  warning: " + w + "\n";
                 },
                 [&](const Verdict::Rejected& v) {
                   out += "Verdict: REJECTED (SafeDisc/DRM protection detected)\n";
                   for (const std::string& f : v.findings) out += "  - " + f + "\n";
                   out += "Action required: supply an unprotected vanilla North American v1.0 qelmo.exe.\n";
                 },
                 [&](const Verdict::Unsupported& v) { out += "Verdict: UNSUPPORTED (" + v.reason + ")\n"; },
             },
             report.verdict.kind);
  return out;
}

// Strictness affects only the Clean verdict: a supported build passes either way, and a refused
// one gets its full report either way.
std::optional<std::string> compile_refusal(const VerifyReport& report, bool strict) {
  if (report.verdict.refused()) return format_report(report);
  if (strict && std::holds_alternative<Verdict::Clean>(report.verdict.kind)) return std::string(kStrictRefusal);
  return std::nullopt;
}

}  // namespace kavrin
