// The start-up anchor: a C++ program that prints one line, built with the same flags as zarn.
#include <iostream>

int main() {
  std::cout << "hello, world\n";
  return 0;
}
