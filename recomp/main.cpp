#include <cstdio>

int main() {
  std::fputs("kavrin-recomp: no commands yet\n", stderr);
  return 1;
}
