#include <cstdio>

// Until the shell lands, the program only answers --print-identity.
int main(int, char**) {
  std::puts("corvenly-desktop");
  return 0;
}
