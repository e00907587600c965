// msvcrt exceptions and non-local jumps. Nothing is unwound: a throw stops the throwing thread
// with GuestException; longjmp restores the registers setjmp saved and stops the calling
// function with Longjmp, and generated code returns until the activation whose setjmp call
// returned with the restored ESP resumes at the restored EIP.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::msvcrt {

// The first six words of the C runtime's jmp_buf; the rest of the buffer is not touched.
struct JumpBuffer {
  uint32_t ebp;
  uint32_t ebx;
  uint32_t edi;
  uint32_t esi;
  uint32_t esp;  // the caller's ESP after setjmp returns
  uint32_t eip;  // setjmp's return address
};
static_assert(sizeof(JumpBuffer) == 24);

uint32_t _CxxThrowException(Call& call, uint32_t pExceptionObject, uint32_t pThrowInfo);
uint32_t _setjmp3(Call& call, Ptr<JumpBuffer> buffer);
Jumped longjmp(Call& call, Ptr<JumpBuffer> buffer, uint32_t value);
// ??0exception@@QAE@ABV0@@Z: copies nothing and answers its object.
uint32_t exception_copy(Call& call, This self, uint32_t source);

}  // namespace kavrin::msvcrt
