// The exit report: exit reason, Direct3D statistics, the guest's exit code and the trap line.
#include "runtime/runtime.h"

#include <cstdio>
#include <fstream>

#include "d3d8/gles3_backend.h"
#include "d3d8/gles3_draw.h"
#include "runtime/win32/mod.h"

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

namespace {

// The GLES statistics, the shader-cache save and the frame dump; nothing on the null backend.
void report_gles(RuntimeState& rs, const std::optional<std::string>& dump_path) {
  auto lock = state_lock(rs);
  auto* backend = rs.win32->d3d8.backend.get();
  auto* gles = backend ? backend_as<d3d8::Gles3GraphicsBackend>(*backend) : nullptr;
  if (!gles) return;
  d3d8::Gles3Backend& b = const_cast<d3d8::Gles3GraphicsBackend*>(gles)->settled();
  std::printf("GLES3 stats: draw_calls=%llu, present_calls=%llu, last_gl_error=0x%04x\n",
              static_cast<unsigned long long>(b.total_draw_calls), static_cast<unsigned long long>(b.total_presents),
              b.gl.glGetError());
  if (const auto& path = rs.win32->options.shader_cache) {
    auto saved = d3d8::save_shader_cache(b, *path);
    if (saved) {
      b.cache_dirty = false;
      std::printf("Saved shader recipe cache to %s\n", path->c_str());
    } else {
      std::fprintf(stderr, "Failed to write shader cache %s: %s\n", path->c_str(), saved.error().c_str());
    }
  }
  if (!dump_path) return;
  auto frame = d3d8::read_back_frame(b);
  if (!frame) return;
  std::string ppm = "P6\n" + std::to_string(frame->width) + " " + std::to_string(frame->height) + "\n255\n";
  for (size_t i = 0; i + 4 <= frame->bytes.size(); i += 4)
    ppm.append(reinterpret_cast<const char*>(&frame->bytes[i]), 3);
  std::ofstream out(*dump_path, std::ios::binary | std::ios::trunc);
  out.write(ppm.data(), std::streamsize(ppm.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "Failed to write frame dump %s: %s\n", dump_path->c_str(), "write failed");
    return;
  }
  std::printf("Dumped %ux%u frame to %s\n", frame->width, frame->height, dump_path->c_str());
}

}  // namespace

std::optional<uint32_t> print_exit_report(RuntimeState& rs, const ExitRecord& record,
                                          const std::optional<std::string>& dump_path) {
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
  report_gles(rs, dump_path);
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
  return exit_code;
}

}  // namespace kavrin
