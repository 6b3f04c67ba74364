/*
 * Prints the message to stderr, bounded by its length, flushes it and aborts the process.
 */
#include "contract.hpp"

#include <cstdio>
#include <cstdlib>

namespace zarn::gauge {

void contract_violation(std::string_view message) {
  std::fprintf(stderr, "gauge: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zarn::gauge
