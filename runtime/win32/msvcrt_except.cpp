// msvcrt exceptions and non-local jumps.
#include "runtime/win32/msvcrt_except.h"

namespace kavrin::msvcrt {

uint32_t _CxxThrowException(Call& call, uint32_t pExceptionObject, uint32_t) {
  stop_thread(call.ctx, ExitReason::GuestException, pExceptionObject);
  return 0;
}

uint32_t _setjmp3(Call& call, Ptr<JumpBuffer> buffer) {
  const GuestContext& ctx = call.ctx;
  const uint32_t esp = ctx.gpr[kEsp];
  buffer.write(call, JumpBuffer{ctx.gpr[kEbp], ctx.gpr[kEbx], ctx.gpr[kEdi], ctx.gpr[kEsi], esp + 4,
                                call.read_u32(esp)});
  return 0;
}

// The whole buffer is read before any register changes, so a bad buffer changes nothing.
Jumped longjmp(Call& call, Ptr<JumpBuffer> buffer, uint32_t value) {
  const JumpBuffer saved = buffer.read(call);
  GuestContext& ctx = call.ctx;
  ctx.gpr[kEbp] = saved.ebp;
  ctx.gpr[kEbx] = saved.ebx;
  ctx.gpr[kEdi] = saved.edi;
  ctx.gpr[kEsi] = saved.esi;
  ctx.gpr[kEsp] = saved.esp;
  ctx.eip = saved.eip;
  ctx.gpr[kEax] = value == 0 ? 1 : value;
  ctx.exit_reason = static_cast<uint32_t>(ExitReason::Longjmp);
  return {};
}

uint32_t exception_copy(Call&, This self, uint32_t) { return self.address; }

}  // namespace kavrin::msvcrt
