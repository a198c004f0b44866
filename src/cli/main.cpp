#include <cstdio>

int main() {
  std::fputs("kolvi 0.1.1\n", stdout);
  return 0;
}
