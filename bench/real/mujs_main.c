/* Runs the script named by the first line of "workload" in the working directory with mujs; what
   the script prints with print() goes to the file "output" (a recompiled program run headless
   has no console). Used in place of mujs's own main, which wants a command line. */
#include <stdio.h>
#include <string.h>

#include "mujs.h"

static FILE *output;

static void print(js_State *J) {
  int n = js_gettop(J);
  for (int i = 1; i < n; ++i) {
    const char *s = js_tostring(J, i);
    if (i > 1) fwrite(" ", 1, 1, output);
    fwrite(s, 1, strlen(s), output);
  }
  fwrite("\n", 1, 1, output);
  js_pushundefined(J);
}

int main(void) {
  char name[256] = {0};
  FILE *f = fopen("workload", "r");
  if (!f || !fgets(name, sizeof name, f)) {
    fputs("mujs bench: no workload file\n", stderr);
    return 2;
  }
  fclose(f);
  name[strcspn(name, "\r\n")] = 0;
  output = fopen("output", "wb");
  if (!output) return 2;
  js_State *J = js_newstate(NULL, NULL, JS_STRICT);
  js_newcfunction(J, print, "print", 0);
  js_setglobal(J, "print");
  int status = js_dofile(J, name);
  js_freestate(J);
  fclose(output);
  return status;
}
