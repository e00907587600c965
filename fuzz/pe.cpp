// The executable reader: parse, verify and the verification report, as `verify` and `inspect`
// run them on any file they are given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/pe.h"
#include "recomp/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto image = kavrin::parse_pe32(std::vector<uint8_t>(data, data + size));
  if (!image) {
    (void)image.error().message();
    return 0;
  }
  const kavrin::VerifyReport report = kavrin::verify_pe(image.value());
  (void)kavrin::format_report(report);
  (void)kavrin::compile_refusal(report, true);
  for (const auto& import : image->imports) (void)kavrin::import_at_iat(image.value(), import.iat_va);
  return 0;
}
