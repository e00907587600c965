/* Two script engines in one program (mujs and Duktape), for the recompiler's compile figure: the
   first line of "workload" names the engine and the script, e.g. "duktape fib.js"; what the
   script prints goes to "output". */
#include <stdio.h>
#include <string.h>

#include "duktape.h"
#include "mujs.h"

static FILE *output;

static void put(const char *s, int first) {
  if (!first) fwrite(" ", 1, 1, output);
  fwrite(s, 1, strlen(s), output);
}

static void mujs_print(js_State *J) {
  for (int i = 1; i < js_gettop(J); ++i) put(js_tostring(J, i), i == 1);
  fwrite("\n", 1, 1, output);
  js_pushundefined(J);
}

static duk_ret_t duk_print(duk_context *ctx) {
  for (duk_idx_t i = 0; i < duk_get_top(ctx); ++i) put(duk_safe_to_string(ctx, i), i == 0);
  fwrite("\n", 1, 1, output);
  return 0;
}

int main(void) {
  static char engine[64], name[256], script[1 << 20];
  FILE *f = fopen("workload", "r");
  if (!f || fscanf(f, "%63s %255s", engine, name) != 2) return 2;
  fclose(f);
  output = fopen("output", "wb");
  if (!output) return 2;
  int status = 1;
  if (strcmp(engine, "mujs") == 0) {
    js_State *J = js_newstate(NULL, NULL, JS_STRICT);
    js_newcfunction(J, mujs_print, "print", 0);
    js_setglobal(J, "print");
    status = js_dofile(J, name);
    js_freestate(J);
  } else if ((f = fopen(name, "rb")) != NULL) {
    const size_t len = fread(script, 1, sizeof script - 1, f);
    fclose(f);
    duk_context *ctx = duk_create_heap_default();
    duk_push_c_function(ctx, duk_print, DUK_VARARGS);
    duk_put_global_string(ctx, "print");
    status = duk_peval_lstring(ctx, script, len) != 0;
    duk_destroy_heap(ctx);
  }
  fclose(output);
  return status;
}
