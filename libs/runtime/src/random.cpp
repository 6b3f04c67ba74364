/*
 * Fills buffers with random bytes from getrandom, falling back to std::random_device for whatever
 * remains when that call fails.
 */
#include "zarn/runtime/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace zarn::rt {

void random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r > 0) {
      // getrandom may deliver less than asked, so the loop goes on from got; an interrupted call
      // is simply repeated.
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == n) return;
  std::random_device device;  // a kernel without getrandom
  for (; got < n; ++got) p[got] = static_cast<unsigned char>(device());
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  random_bytes(&v, sizeof v);
  return v;
}

}  // namespace zarn::rt
