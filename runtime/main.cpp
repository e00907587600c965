#include <cstdio>

int main() {
  std::fputs("kavrin-runtime: cannot run programs yet\n", stderr);
  return 1;
}
