// The exit report: exit reason, Direct3D statistics, the guest's exit code and the trap line.
#include "runtime/runtime.h"

#include <cstdio>

namespace kavrin {

std::string exit_reason_line(const ExitRecord& r) {
  char buf[192];
  std::snprintf(buf, sizeof buf, "Exit reason: %s (detail=0x%08x, EAX=0x%08x, EIP=0x%08x, ESP=0x%08x)",
                exit_reason_name(r.reason), r.detail, r.eax, r.eip, r.esp);
  return buf;
}

int exit_status_for(const ExitRecord& record, std::optional<uint32_t> exit_code) {
  if (!std::holds_alternative<std::monostate>(record.trap)) return 1;
  if (record.reason == static_cast<uint32_t>(ExitReason::Returned) ||
      record.reason == static_cast<uint32_t>(ExitReason::Halt)) {
    return static_cast<int>(exit_code.value_or(0) & 0xFF);
  }
  return 1;
}

int print_exit_report(RuntimeState& rs, const ExitRecord& record, const std::optional<std::string>&) {
  std::string line = exit_reason_line(record) + "\n";
  std::fputs(line.c_str(), stdout);
  std::vector<uint32_t> versions;
  uint64_t frames = 0;
  {
    auto lock = state_lock(rs);
    versions = rs.win32->d3d8_sdk_versions;
    frames = rs.win32->presented_frames;
  }
  if (!versions.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < versions.size(); ++i) {
      if (i) list += ", ";
      list += std::to_string(versions[i]);
    }
    list += "]";
    std::printf("Direct3DCreate8 calls: %s, Present frames: %llu\n", list.c_str(),
                static_cast<unsigned long long>(frames));
  }
  // The GLES statistics, shader-cache save and frame dump need the GLES backend, which this
  // build never starts: the null backend is in use for the whole run.
  std::optional<uint32_t> exit_code;
  {
    auto lock = state_lock(rs);
    exit_code = rs.win32->process.exit_code;
  }
  if (exit_code) std::printf("Guest ExitProcess code: %u\n", *exit_code);
  std::fflush(stdout);
  if (auto trap = trap_message(record.trap)) {
    std::string text = *trap + "\n";
    std::fputs(text.c_str(), stderr);
  }
  return exit_status_for(record, exit_code);
}

}  // namespace kavrin
