/* Discovery fixture: functions reached by direct calls, tail calls, a table of function
   pointers, a callback passed by address, and a dense switch that gcc turns into a jump table. */
#include <stdio.h>
#include <stdlib.h>

#define NOINLINE __attribute__((noinline))

typedef int (*binary_op)(int, int);

NOINLINE static int op_add(int a, int b) { return a + b; }
NOINLINE static int op_sub(int a, int b) { return a - b; }
NOINLINE static int op_mul(int a, int b) { return a * b; }
NOINLINE static int op_div(int a, int b) { return b ? a / b : 0; }
static binary_op const kOps[] = {op_add, op_sub, op_mul, op_div};

volatile int sink;

NOINLINE static int compare_ints(const void *a, const void *b) {
  return *(const int *)a - *(const int *)b;
}

NOINLINE int describe(unsigned code, int value) {
  switch (code) {
    case 0: printf("zero %d\n", value); break;
    case 1: value = value * 3 + 1; break;
    case 2: sink = value; value ^= 0x55; break;
    case 3: printf("three %x\n", value); value -= 7; break;
    case 4: value = kOps[value & 3](value, 5); break;
    case 5: puts("five"); break;
    case 6: value <<= 3; sink = value; break;
    case 7: printf("seven %u\n", (unsigned)value); value = -value; break;
    case 8: value = abs(value) + 11; break;
    default: value = -1; break;
  }
  return value;
}

NOINLINE static int finish(int v) { printf("result %d\n", v); return v & 0xFF; }
/* A sibling call: gcc -O2 ends this with a jump to finish. */
NOINLINE int wrap_up(int v) { return finish(v + sink); }

int main(int argc, char **argv) {
  int values[6] = {9, 3, 7, 1, argc, 4};
  (void)argv;
  qsort(values, 6, sizeof values[0], compare_ints);
  int acc = 0;
  for (int i = 0; i < 6; ++i) acc += describe((unsigned)values[i], acc + i);
  acc += kOps[argc & 3](acc, argc);
  return wrap_up(acc);
}
