// The AOT image: the validity check on bytes, and the runtime loader's own checks and mapping
// of the same bytes read from a file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/aot.h"
#include "runtime/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto checked = kavrin::check_aot_image(std::span<const uint8_t>(data, size));
  if (!checked) (void)checked.error().message();

  static const int fd = memfd_create("aot", 0);
  if (fd < 0) std::abort();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  auto loaded = kavrin::load_aot_image("/proc/self/fd/" + std::to_string(fd));
  if (loaded) {
    for (const auto& f : loaded->functions) {
      if (kavrin::find_function(loaded.value(), f.va) == nullptr) std::abort();
    }
  } else {
    (void)loaded.error().message();
  }
  return 0;
}
