// Placeholder until the command-line host lands.
#include <cstdio>

int main() {
  std::fprintf(stderr, "pelmarin: not built yet\n");
  return 2;
}
