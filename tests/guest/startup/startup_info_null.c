/* GetStartupInfoA with a NULL pointer stops the run with a guest memory error. */
#include <windows.h>

int main(void) {
  GetStartupInfoA(NULL);
  return 0;
}
