#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

/* setjmp in several live activations of one function, and longjmp past the innermost of them:
   a recursion that sets a buffer at every depth, protected calls inside protected calls, two
   buffers of one activation, and jumps out of and inside a qsort comparator. The output is
   compared with that of the same source built natively. */

/* Through a pointer, so that code follows each jump: gcc would otherwise end the function at the
   call, and the next function's code would read as its continuation. */
static void(*volatile jump_to)(jmp_buf, int) = longjmp;

/* --- A recursion with a buffer at every depth --------------------------------------------- */

static jmp_buf levels[8];

/* The deepest level jumps to `target`; a level that catches passes the value on outwards by a
   second jump to `relay` when that is above it, or returns it. */
static int descend(int level, int deepest, int target, int relay, int value) {
  volatile int mine = 100 * level;
  int caught = setjmp(levels[level]);
  if (caught) {
    printf("level %d caught %d, its local %d\n", level, caught, mine);
    if (relay < level) jump_to(levels[relay], caught + 1);
    return caught + mine;
  }
  if (level == deepest) {
    jump_to(levels[target], value);
    return -1;
  }
  int got = descend(level + 1, deepest, target, relay, value);
  printf("level %d got %d\n", level, got);
  return got + 1;
}

/* --- Protected calls ------------------------------------------------------------------------ */

typedef struct handler {
  jmp_buf buf;
  struct handler *outer;
} handler;

static handler *current;

static int protect(void (*body)(int), int arg) {
  handler h;
  h.outer = current;
  current = &h;
  int status = setjmp(h.buf);
  if (status == 0) body(arg);
  current = h.outer;
  return status;
}

static void raise_error(int status) { jump_to(current->buf, status); }

static void raise_outermost(int status) {
  handler *h = current;
  while (h->outer) h = h->outer;
  jump_to(h->buf, status);
}

static void fails(int status) {
  raise_error(status);
  printf("not reached\n");
}

/* A protected call that fails inside one that fails too. */
static void nested(int status) {
  printf("  inner protect: %d\n", protect(fails, status + 1));
  raise_error(status);
}

/* Protected calls `depth` deep, the innermost failing to the outermost. */
static void deep(int depth) {
  if (depth == 0) raise_outermost(77);
  int status = protect(deep, depth - 1);
  printf("  depth %d returned %d\n", depth, status);
}

/* Protected calls `depth` deep, each failing to the one around it with its depth. */
static void unwinding(int depth) {
  if (depth > 0) printf("  depth %d caught %d\n", depth, protect(unwinding, depth - 1));
  raise_error(depth + 10);
}

/* --- Two buffers of one activation ---------------------------------------------------------- */

static void two_buffers(void) {
  jmp_buf first, second;
  volatile int step = 0;
  int a = setjmp(first);
  if (a) {
    printf("first caught %d at step %d\n", a, step);
    return;
  }
  int b = setjmp(second);
  if (b) {
    step = 2;
    printf("second caught %d\n", b);
    jump_to(first, b + 1);
  }
  step = 1;
  jump_to(second, 5);
}

/* --- qsort comparators ------------------------------------------------------------------------ */

static int order(int x, int y) { return (x > y) - (x < y); }

static int fail_on_13(const void *a, const void *b) {
  const int x = *(const int *)a, y = *(const int *)b;
  if (x == 13 || y == 13) raise_error(13);
  return order(x, y);
}

/* Fails from inside protected calls of its own, to the handler around the qsort call. */
static int fail_deep(const void *a, const void *b) {
  deep(2);
  return order(*(const int *)a, *(const int *)b);
}

static void sort_failing(int deep_inside) {
  int values[] = {5, 13, 2, 8, 1};
  qsort(values, 5, sizeof values[0], deep_inside ? fail_deep : fail_on_13);
  printf("not reached\n");
}

static int mismatches;

static void fails_after_inner(int status) {
  if (protect(fails, status + 1) != status + 1) ++mismatches;
  raise_error(status);
}

/* Each comparison makes protected calls of its own that fail inside the comparator. */
static int protected_compare(const void *a, const void *b) {
  const int x = *(const int *)a, y = *(const int *)b;
  if (protect(fails, x) != x) ++mismatches;
  if (protect(fails_after_inner, y) != y) ++mismatches;
  return order(x, y);
}

int main(void) {
  printf("descend to 2 of 5: %d\n", descend(0, 5, 2, 99, 7));
  printf("descend to 0 of 4: %d\n", descend(0, 4, 0, 99, 3));
  printf("descend to 3, relayed to 1: %d\n", descend(0, 6, 3, 1, 40));
  printf("descend to 4 of 4: %d\n", descend(0, 4, 4, 99, 9));

  printf("plain: %d\n", protect(fails, 5));
  printf("nested: %d\n", protect(nested, 20));
  printf("deep: %d\n", protect(deep, 4));
  printf("unwinding: %d\n", protect(unwinding, 3));
  printf("after all, a handler left: %s\n", current ? "yes" : "no");

  two_buffers();

  printf("out of qsort: %d\n", protect(sort_failing, 0));
  printf("out of qsort, from deep inside: %d\n", protect(sort_failing, 1));
  int values[] = {9, 4, 7, 1, 8, 2};
  qsort(values, 6, sizeof values[0], protected_compare);
  printf("sorted:");
  for (int i = 0; i < 6; ++i) printf(" %d", values[i]);
  printf(", mismatches %d\n", mismatches);
  return 0;
}
