/*
 * Prints one greeting line through printf and returns 0.
 */
#include <stdio.h>

int main(void) {
  printf("hello from the guest\n");
  return 0;
}
