// main.cpp: the process entry: build the runtime, run the asynchronous main, report its outcome.
#include <cstdio>

int main() {
  std::fputs("marlith: not built yet\n", stderr);
  return 1;
}
