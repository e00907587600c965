// Patched calls really run: host machine code written by the writer, mapped executable straight
// from the image file and called.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "core/aot_writer.h"
#include "tests/core/aot_fixture.h"

namespace kavrin {
namespace {

using namespace aot_test;

// Three functions taking a pointer to a u32 x: first tail-jumps to third; second returns x + 5;
// third calls second and adds x again. first(&10) is therefore 25.
constexpr uint32_t kFirst = 0x401000;
constexpr uint32_t kSecond = 0x401100;
constexpr uint32_t kThird = 0x401200;

[[maybe_unused]] std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> out;
  for (uint32_t w : ws) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return out;
}

std::vector<FunctionInput> host_functions(AotArch& arch) {
#if defined(__x86_64__)
  arch = AotArch::X86_64;
  return {
      {kFirst, true, code_of({0xE9, 0, 0, 0, 0}, {{1, kThird, -4, RelocKind::X86Rel32}})},  // jmp third
      {kSecond, false, code_of({0x8B, 0x07, 0x83, 0xC0, 0x05, 0xC3})},   // mov eax,[rdi]; add eax,5; ret
      {kThird, false,
       code_of({0x53, 0x48, 0x89, 0xFB,           // push rbx; mov rbx,rdi
                0xE8, 0, 0, 0, 0,                 // call second
                0x03, 0x03, 0x5B, 0xC3},          // add eax,[rbx]; pop rbx; ret
               {{5, kSecond, -4, RelocKind::X86Rel32}})},
  };
#elif defined(__aarch64__)
  arch = AotArch::AArch64;
  return {
      {kFirst, true, code_of(words({0x14000000}), {{0, kThird, 0, RelocKind::AArch64Imm26}})},  // b third
      {kSecond, false, code_of(words({0xB9400000, 0x11001400, 0xD65F03C0}))},  // ldr w0,[x0]; add w0,w0,#5; ret
      {kThird, false,
       code_of(words({0xA9BE7BFD, 0xF9000BF3, 0xAA0003F3,   // stp x29,x30,[sp,#-32]!; str x19,[sp,#16]; mov x19,x0
                      0x94000000,                           // bl second
                      0xB9400261, 0x0B010000,               // ldr w1,[x19]; add w0,w0,w1
                      0xF9400BF3, 0xA8C27BFD, 0xD65F03C0}),  // ldr x19,[sp,#16]; ldp x29,x30,[sp],#32; ret
               {{12, kSecond, 0, RelocKind::AArch64Imm26}})},
  };
#else
  arch = AotArch::X86_64;
  return {};
#endif
}

TEST(AotExec, PatchedCallsRunFromTheMappedFile) {
  AotArch arch;
  std::vector<FunctionInput> functions = host_functions(arch);
  if (functions.empty()) GTEST_SKIP() << "no machine code for this host";

  TempFile file;
  auto summary = write_image(file, arch, {}, functions);
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  EXPECT_EQ(summary->patched_relocations, 2u);

  int fd = ::open(file.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto image = check_aot_file(fd);
  ASSERT_TRUE(image.ok()) << image.error().message();
  const AotSectionEntry& code = image->directory.section(AotSectionKind::Code);
  ASSERT_EQ(code.offset, kAotCodeOffset);

  // Read-only and executable straight from the file, as the runtime maps it; at 0x10000 when
  // that address is free, else wherever the kernel puts it.
  void* want = reinterpret_cast<void*>(uintptr_t{0x10000});
  void* map = ::mmap(want, code.size, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_FIXED_NOREPLACE, fd,
                     static_cast<off_t>(code.offset));
  if (map == MAP_FAILED) {
    map = ::mmap(nullptr, code.size, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, static_cast<off_t>(code.offset));
  }
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);

  using Fn = uint32_t (*)(const uint32_t*);
  auto fn_at = [&](uint32_t va) {
    for (const AotFunctionRecord& r : image->functions) {
      if (r.va == va) return reinterpret_cast<Fn>(static_cast<uint8_t*>(map) + r.code_offset);
    }
    return Fn{nullptr};
  };
  const uint32_t x = 10;
  ASSERT_NE(fn_at(kFirst), nullptr);
  EXPECT_EQ(fn_at(kSecond)(&x), 15u);
  EXPECT_EQ(fn_at(kThird)(&x), 25u);   // through the call
  EXPECT_EQ(fn_at(kFirst)(&x), 25u);   // through the tail jump, then the call
  ::munmap(map, code.size);
}

}  // namespace
}  // namespace kavrin
