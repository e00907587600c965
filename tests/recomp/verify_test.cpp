/*
 * Checks how a parsed PE image is judged, how the judgement is printed and when it stops a
 * compile. Most tests start from a small synthetic executable that passes, alter it in the
 * builder, build and parse it again, and compare the whole verdict, including the wording and
 * order of its findings. Report and refusal tests fill in a report by hand instead, so they depend
 * on no image. The last test runs the same checks on real guest programs. Message texts are
 * compared exactly, so rewording one in the verifier means changing it here too.
 */
#include "recomp/verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/pe_builder.h"

namespace kavrin {
namespace {

using test::PeBuilder;
using test::section;

// Every byte value `times` times: entropy exactly 8 bits per byte.
std::vector<uint8_t> uniform_bytes(size_t times) {
  // 97 is odd, so b * 97 modulo 256 visits each byte value once, and adding t only rotates that
  // order. Four rounds give 1024 bytes, the smallest size at which the entry section's entropy is
  // judged.
  std::vector<uint8_t> v;
  for (size_t t = 0; t < times; ++t) {
    for (int b = 0; b < 256; ++b) v.push_back(uint8_t(b * 97 + t));
  }
  return v;
}

// A clean executable: low-entropy ".text" holding the entry point, all expected DLLs imported.
PeBuilder clean_exe() {
  PeBuilder b;
  // 2048 equal bytes: large enough for the entropy check to apply, with an entropy of 0, so a case
  // that expects an entropy finding has to replace the data.
  b.sections.push_back(section(".text", 0x1000, std::vector<uint8_t>(0x800, 0x90)));
  b.sections.push_back(section(".data", 0x2000, {1, 2, 3}, test::kData));
  b.entry_rva = 0x1000;
  for (const char* dll : {"d3d8.dll", "dsound.dll", "dinput8.dll", "binkw32.dll"}) {
    b.imports.push_back({dll, {PeBuilder::Thunk::named("f")}});
  }
  return b;
}

// A parse failure is recorded without ending the test. The caller then goes on with an empty
// image, so its later failures may only be consequences.
PeImage parse(const PeBuilder& b) {
  auto r = parse_pe32(b.build());
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : PeImage{};
}

// Passed where a test is about sections, entropy or imports, so that the verdict does not come
// from a digest match.
const Sha1Digest kNoDigest{};

// One row: an edit applied to a fresh clean executable before it is built, and the full verdict
// expected from it.
struct Case {
  const char* what;
  std::function<void(PeBuilder&)> change;
  Verdict verdict;
};

TEST(Verify, VerdictsAndFindings) {
  const std::vector<Case> cases = {
      {"clean, all expected DLLs", [](PeBuilder&) {}, Verdict::Clean{}},
      {"missing DLLs in fixed order; case-insensitive names",
       [](PeBuilder& b) {
         // The imports are listed in the opposite order to the expected list and in other letter
         // case. The two absent names still come out in the fixed order, and only as a warning on
         // a clean verdict.
         b.imports = {{"DINPUT8.DLL", {PeBuilder::Thunk::named("f")}},
                      {"D3D8.dll", {PeBuilder::Thunk::named("f")}}};
       },
       Verdict::Clean{{"missing expected QL4 DLL imports: dsound.dll, binkw32.dll"}}},
      {"DLL with a loader section",
       [](PeBuilder& b) {
         // The DLL check wins: the same extra section in an executable leads to a rejection, but
         // here the verdict is Unsupported and does not mention it.
         b.dll = true;
         b.sections.push_back(section(".icd", 0x3000, {0}, test::kData));
       },
       Verdict::Unsupported{"target PE is a DLL; expected an x86 executable (.exe)"}},
      {"loader section prefixes, case-insensitive",
       [](PeBuilder& b) {
         // Three of the four names are reported, each spelled as in the section header. "icd" is
         // not, because that prefix needs its leading dot.
         b.sections.push_back(section(".SFORCE3", 0x3000, {0}, test::kData));
         b.sections.push_back(section("icd", 0x4000, {0}, test::kData));
         b.sections.push_back(section("stxt774", 0x5000, {0}, test::kData));
         b.sections.push_back(section(".cms_d", 0x6000, {0}, test::kData));
       },
       Verdict::Rejected{{"DRM/SafeDisc section '.SFORCE3' present", "DRM/SafeDisc section 'stxt774' present",
        "DRM/SafeDisc section '.cms_d' present"}}},
      {"entry section with 1024 uniform bytes",
       [](PeBuilder& b) { b.sections[0].data = uniform_bytes(4); },
       Verdict::Rejected{{"entry section '.text' has high entropy (8.00 > 7.20)"}}},
      {"entry section with 1023 raw bytes is not judged",
       [](PeBuilder& b) {
         b.sections[0].data = uniform_bytes(4);
         // One byte below the 1024 minimum, so even data with the highest possible entropy gives
         // no finding.
         b.sections[0].raw_size = 1023;
       },
       Verdict::Clean{}},
      {"entropy of 7 bits per byte passes",
       [](PeBuilder& b) {
         // 128 values, 16 times each, give log2(128) = 7 bits per byte, which is under the 7.20
         // limit.
         std::vector<uint8_t> v;
         for (int i = 0; i < 2048; ++i) v.push_back(uint8_t(i % 128));
         b.sections[0].data = v;
       },
       Verdict::Clean{}},
      {"entry in CODE", [](PeBuilder& b) { b.sections[0].name = "CODE"; }, Verdict::Clean{}},
      {"entry in code beside .text",
       [](PeBuilder& b) {
         // "code" is accepted in lower case even with a ".text" section present, unlike ".code"
         // below.
         b.sections[0].name = "code";
         b.sections.push_back(section(".text", 0x3000, {0}));
       },
       Verdict::Clean{}},
      {"entry in .TEXT", [](PeBuilder& b) { b.sections[0].name = ".TEXT"; }, Verdict::Clean{}},
      {"entry in .code beside .text",
       [](PeBuilder& b) {
         b.sections[0].name = ".code";
         // The other section's name is matched without regard to case: ".Text" is enough to make
         // an entry in ".code" suspicious. The next case drops it and passes.
         b.sections.push_back(section(".Text", 0x3000, {0}));
       },
       Verdict::Rejected{{"entry point lies in '.code' instead of '.text' or 'CODE'"}}},
      {"entry in .code without .text", [](PeBuilder& b) { b.sections[0].name = ".code"; },
       Verdict::Clean{}},
      {"entry outside every section is not judged",
       [](PeBuilder& b) {
         // Both the uniform data and the ".code" name would be findings if the entry point lay in
         // this section. At 0x9000 it lies in none, so neither check applies.
         b.sections[0].data = uniform_bytes(4);
         b.sections[0].name = ".code";
         b.sections.push_back(section(".text", 0x3000, {0}));
         b.entry_rva = 0x9000;
       },
       Verdict::Clean{}},
      {"one finding per helper import, in import order",
       [](PeBuilder& b) {
         // Two imported functions give two identical findings, and an import by ordinal counts
         // like a named one. The ".bak" name gives none, as the whole DLL name must match.
         b.imports.push_back({"SECDRV.SYS", {PeBuilder::Thunk::named("a"), PeBuilder::Thunk::named("b")}});
         b.imports.push_back({"dplayerx.dll", {PeBuilder::Thunk::ordinal(1)}});
         b.imports.push_back({"dplayerx.dll.bak", {PeBuilder::Thunk::named("c")}});
       },
       Verdict::Rejected{{"imports SafeDisc helper 'SECDRV.SYS'", "imports SafeDisc helper 'SECDRV.SYS'",
        "imports SafeDisc helper 'dplayerx.dll'"}}},
      {"findings in order: sections, entropy, entry name, imports",
       [](PeBuilder& b) {
         b.imports.push_back({"secdrv.sys", {PeBuilder::Thunk::named("a")}});
         // This one section causes three findings: its name prefix, its entropy over 2048 uniform
         // bytes, and an entry point outside ".text" while a ".text" exists elsewhere.
         b.sections[0].name = "stxt371";
         b.sections[0].data = uniform_bytes(8);
         b.sections.push_back(section(".text", 0x4000, {0}));
       },
       Verdict::Rejected{{"DRM/SafeDisc section 'stxt371' present", "entry section 'stxt371' has high entropy (8.00 > 7.20)",
        "entry point lies in 'stxt371' instead of '.text' or 'CODE'", "imports SafeDisc helper 'secdrv.sys'"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeBuilder b = clean_exe();
    c.change(b);
    VerifyReport r = verify_pe(parse(b), kNoDigest);
    EXPECT_EQ(r.verdict, c.verdict) << format_report(r);
    // A clean verdict with warnings is not a refusal; only Rejected and Unsupported are.
    const bool refused = std::holds_alternative<Verdict::Rejected>(c.verdict.kind) ||
                         std::holds_alternative<Verdict::Unsupported>(c.verdict.kind);
    EXPECT_EQ(r.verdict.refused(), refused);
  }
}

TEST(Verify, SupportedDigestUnlessProtected) {
  PeBuilder b = clean_exe();
  b.imports.clear();  // missing DLLs do not matter for the supported build
  PeImage image = parse(b);
  // Passing the image's own digest as the supported one forces a match.
  VerifyReport r = verify_pe(image, image.sha1);
  EXPECT_EQ(r.verdict, Verdict(Verdict::Supported{"Dezizud IZ u1.0 (zevidadaraz)"}));

  b.sections.push_back(section(".icd", 0x3000, {0}, test::kData));
  // The image must be parsed again so that its digest covers the added section. The digest then
  // still matches, and the loader section alone turns the verdict into a rejection.
  image = parse(b);
  EXPECT_TRUE(std::holds_alternative<Verdict::Rejected>(verify_pe(image, image.sha1).verdict.kind));
}

TEST(Verify, DefaultDigestMatchesNoTestProgram) {
  EXPECT_TRUE(std::holds_alternative<Verdict::Clean>(verify_pe(parse(clean_exe())).verdict.kind));
}

TEST(Verify, EntropyOfTheEntrySectionOrText) {
  EXPECT_EQ(shannon_entropy(nullptr, 0), 0.0);
  std::vector<uint8_t> same(500, 7);
  EXPECT_EQ(shannon_entropy(same.data(), same.size()), 0.0);
  // 768 bytes are enough here: the 1024-byte minimum belongs to the verdict, not to the entropy
  // calculation.
  std::vector<uint8_t> all = uniform_bytes(3);
  EXPECT_DOUBLE_EQ(shannon_entropy(all.data(), all.size()), 8.0);

  PeBuilder b = clean_exe();
  b.sections[0].data = {1, 1, 2, 2};  // two values, equally often: 1 bit/byte
  b.sections[0].raw_size = 4;
  EXPECT_DOUBLE_EQ(*verify_pe(parse(b), kNoDigest).entropy, 1.0);

  b.entry_rva = 0x9000;  // outside every section: ".text" stands in
  EXPECT_DOUBLE_EQ(*verify_pe(parse(b), kNoDigest).entropy, 1.0);
  b.sections[0].name = ".TEXT";  // only an exact ".text" stands in
  // With no entry section and no exact ".text" there is nothing to measure, so the value is absent
  // rather than 0.
  EXPECT_FALSE(verify_pe(parse(b), kNoDigest).entropy.has_value());

  b = clean_exe();
  b.sections[0].raw_size = 0;  // no raw data: present, 0.0
  b.sections[0].virtual_size = 0x100;
  EXPECT_EQ(verify_pe(parse(b), kNoDigest).entropy, 0.0);
}

TEST(Verify, ReportTextsForEveryVerdict) {
  VerifyReport r;
  r.sha1_hex = "0a" + std::string(38, '1');
  r.entry_va = 0x401a2c;
  // Printed with three decimals, as 6.123. The entry address is padded to eight hex digits.
  r.entropy = 6.12345;
  r.verdict = Verdict::Supported{"Dezizud IZ u1.0 (zevidadaraz)"};
  const std::string head = "SHA-1: 0a" + std::string(38, '1') + "\nEntry VA: 0x00401a2c\n";
  EXPECT_EQ(format_report(r), head + "Entry/Code entropy: 6.123 bits/byte\n"
                                     "Verdict: SUPPORTED (Dezizud IZ u1.0 (zevidadaraz))\n");
  // Without a value the report leaves out the whole entropy line.
  r.entropy.reset();
  r.verdict = Verdict::Clean{};
  EXPECT_EQ(format_report(r), head + "Verdict: CLEAN PE (unverified hash)\n");
  r.verdict = Verdict::Clean{{"missing expected QL4 DLL imports: binkw32.dll"}};
  EXPECT_EQ(format_report(r), head + "Verdict: CLEAN PE (unverified hash)\n"
                                     "  warning: missing expected QL4 DLL imports: binkw32.dll\n");
  r.verdict = Verdict::Rejected{{"a", "b"}};
  EXPECT_EQ(format_report(r), head + "Verdict: REJECTED (SafeDisc/DRM protection detected)\n"
                                     "  - a\n  - b\n"
                                     "Action required: supply an unprotected vanilla North American v1.0 "
                                     "qelmo.exe.\n");
  // Rounds up to 8.000 when printed.
  r.entropy = 7.9996;
  r.verdict = Verdict::Unsupported{"target PE is a DLL; expected an x86 executable (.exe)"};
  EXPECT_EQ(format_report(r), head + "Entry/Code entropy: 8.000 bits/byte\n"
                                     "Verdict: UNSUPPORTED (target PE is a DLL; expected an x86 "
                                     "executable (.exe))\n");
}

TEST(Verify, DllReportKeepsTheEntropyLine) {
  PeBuilder b = clean_exe();
  b.dll = true;
  b.sections.push_back(section(".icd", 0x3000, {0}, test::kData));
  // The entropy is measured for a DLL too, though it plays no part in the verdict; the constant
  // fill of ".text" gives 0.000.
  VerifyReport r = verify_pe(parse(b), kNoDigest);
  EXPECT_EQ(r.verdict, Verdict(Verdict::Unsupported{"target PE is a DLL; expected an x86 executable (.exe)"}));
  EXPECT_NE(format_report(r).find("Entry/Code entropy: 0.000 bits/byte\n"), std::string::npos);
}

TEST(Verify, CompileRefusals) {
  // An empty result lets the compile go ahead. Strict mode adds one refusal, for a clean image
  // whose hash is unknown; refused verdicts return the full report as the reason.
  VerifyReport r;
  r.verdict = Verdict::Clean{};
  EXPECT_EQ(compile_refusal(r, false), std::nullopt);
  EXPECT_EQ(compile_refusal(r, true),
            "strict verification enabled: PE hash is not in known supported profiles");
  r.verdict = Verdict::Supported{"p"};
  EXPECT_EQ(compile_refusal(r, true), std::nullopt);
  r.verdict = Verdict::Rejected{{"x"}};
  EXPECT_EQ(compile_refusal(r, false), format_report(r));
  r.verdict = Verdict::Unsupported{"y"};
  EXPECT_EQ(compile_refusal(r, true), format_report(r));
}

TEST(Verify, GuestPrograms) {
  struct Program {
    const char* name;
    Verdict verdict;
  };
  const std::vector<Program> programs = {
      {"hello", Verdict::Clean{{"missing expected QL4 DLL imports: d3d8.dll, dsound.dll, dinput8.dll, binkw32.dll"}}},
      {"rich", Verdict::Clean{}},
      {"smalldll", Verdict::Unsupported{"target PE is a DLL; expected an x86 executable (.exe)"}},
  };
  for (const Program& p : programs) {
    SCOPED_TRACE(p.name);
    auto image = parse_pe32(test::read_file(test::guest_exe(p.name)));
    ASSERT_TRUE(image.ok());
    VerifyReport r = verify_pe(*image, kNoDigest);
    EXPECT_EQ(r.verdict, p.verdict) << format_report(r);
    EXPECT_EQ(r.sha1_hex, sha1_hex(image->sha1));
    EXPECT_EQ(r.entry_va, image->image_base + image->entry_rva);
    // Must stop the test here, since the next two lines dereference the value. Their bounds show
    // that real code is neither constant nor above the 7.20 limit.
    ASSERT_TRUE(r.entropy.has_value());
    EXPECT_GT(*r.entropy, 0.5);
    EXPECT_LT(*r.entropy, 7.2);
  }
}

}  // namespace
}  // namespace kavrin
