// The loader's validity check over AOT images on disk, for scripts that compile many programs:
//   aot_check <x86_64|aarch64> <image>...
// Prints one line per image that fails (or is for the other host) and exits 1 if any did.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "core/aot.h"

using namespace kavrin;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: aot_check <x86_64|aarch64> <image>...\n");
    return 2;
  }
  std::string_view arch_name = argv[1];
  AotArch want = arch_name == "aarch64" ? AotArch::AArch64 : AotArch::X86_64;
  int failed = 0;
  for (int i = 2; i < argc; ++i) {
    int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::printf("%s: cannot open\n", argv[i]);
      failed = 1;
      continue;
    }
    auto checked = check_aot_file(fd);
    ::close(fd);
    if (!checked) {
      std::printf("%s: %s\n", argv[i], checked.error().message().c_str());
      failed = 1;
    } else if (checked->arch() != want) {
      std::printf("%s: image for %s\n", argv[i], std::string(aot_arch_name(checked->arch())).c_str());
      failed = 1;
    }
  }
  return failed;
}
