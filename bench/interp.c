/* Integer: a small stack-machine interpreter, one switch per instruction. The program computes
   a sum of collatz-like steps in a loop. */
#include "bench.h"

/* A fixed bytecode program runs on a small operand stack and four variables, and its final
   accumulator is the checksum. Operands sit inline after their opcodes, so the program counter
   steps over both. */
#define ITER BENCH_SCALE(15000000, 30000)

enum { PUSH, LOAD, STORE, ADD, SUB, MUL, AND, SHR, XOR, DUP, JNZ, JMP, LT, HALT };

/* Jump targets are array indexes, so inserting an element means renumbering them. With ITER 3, x
   is 9, 1, 3 and acc goes 16, 24, 34. */
static const int32_t program[] = {
  PUSH, 0, STORE, 0,                      /* 0: acc = 0 */
  PUSH, ITER, STORE, 1,                   /* 4: n = ITER */
  LOAD, 1, PUSH, 1, AND, JNZ, 24,         /* 8: odd? */
  LOAD, 1, PUSH, 1, SHR, STORE, 2, JMP, 31, /* 15: x = n >> 1 */
  LOAD, 1, PUSH, 3, MUL, STORE, 2,        /* 24: x = 3n */
  LOAD, 0, LOAD, 2, XOR, PUSH, 7, ADD, STORE, 0, /* 31: acc = (acc ^ x) + 7 */
  LOAD, 1, PUSH, 1, SUB, DUP, STORE, 1, JNZ, 8,  /* 41: --n */
  LOAD, 0, HALT,
};

static int32_t vars[4];

static uint32_t run(const int32_t* code) {
  int32_t stack[64];
  /* sp is the next free slot; the top is stack[sp - 1]. */
  int sp = 0, pc = 0;
  for (;;) {
    switch (code[pc++]) {
      case PUSH: stack[sp++] = code[pc++]; break;
      case LOAD: stack[sp++] = vars[code[pc++]]; break;
      case STORE: vars[code[pc++]] = stack[--sp]; break;
      case ADD: --sp; stack[sp - 1] += stack[sp]; break;
      case SUB: --sp; stack[sp - 1] -= stack[sp]; break;
      case MUL: --sp; stack[sp - 1] = (int32_t)((uint32_t)stack[sp - 1] * (uint32_t)stack[sp]); break;
      case AND: --sp; stack[sp - 1] &= stack[sp]; break;
      /* The unsigned cast makes this a logical shift. */
      case SHR: --sp; stack[sp - 1] = (int32_t)((uint32_t)stack[sp - 1] >> stack[sp]); break;
      case XOR: --sp; stack[sp - 1] ^= stack[sp]; break;
      case DUP: stack[sp] = stack[sp - 1]; ++sp; break;
      /* The target is read before the test so that pc is already past it when the jump is not
         taken. */
      case JNZ: { int32_t t = code[pc++]; if (stack[--sp]) pc = t; break; }
      case JMP: pc = code[pc]; break;
      case LT: --sp; stack[sp - 1] = stack[sp - 1] < stack[sp]; break;
      case HALT: return (uint32_t)stack[sp - 1];
      default: return 0xbadu;
    }
  }
}

static uint32_t bench_run(void) { return run(program); }
