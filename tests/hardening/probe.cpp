// Code that the hardening settings must instrument: a local array (stack protector), a copy
// whose destination size the compiler knows and whose length it cannot bound (checked libc
// calls), and a function reached through a pointer (control-flow protection marks its entry).
// It is only built and read, never run.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  char buf[64] = {};
  if (argc > 2) std::memcpy(buf, argv[2], std::strtoul(argv[1], nullptr, 10));
  int (*print)(const char*) = argc > 1 ? &std::puts : nullptr;
  if (print != nullptr) print(buf);
  return 0;
}
