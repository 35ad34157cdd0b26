#include <cstdio>
int main() {
  std::fputs("tarnwick: not built yet\n", stderr);
  return 1;
}
