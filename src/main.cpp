#include <cstdio>
#include <string_view>

#include "zarn/version.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-V") {
      std::printf("zarn %s\n", zarn::kVersion);
      return 0;
    }
  }
  std::fprintf(stderr, "usage: zarn --version\n");
  return 2;
}
