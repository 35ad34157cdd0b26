#include <cstdio>
int main() {
  std::fputs("tarnwick-generate: not built yet\n", stderr);
  return 1;
}
