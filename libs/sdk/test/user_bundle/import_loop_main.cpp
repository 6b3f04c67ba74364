// Imports two bundles in turn until it is killed: the kill test's child. Its HOME and TMPDIR are the test's.
#include <cstdio>

#include "zarn/sdk/user_bundle/import.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BUNDLE_A BUNDLE_B\n", argv[0]);
    return 2;
  }
  for (int i = 0;; ++i) (void)zarn::sdk::import_user_data(argv[1 + i % 2]);
}
