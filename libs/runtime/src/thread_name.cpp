#include <pthread.h>

#include <array>
#include <string>
#include <string_view>

#include "zarn/runtime/runtime.hpp"

namespace zarn::rt {

std::string os_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;  // the kernel's 16 bytes include the terminating NUL
  if (name.size() <= kMax) return std::string(name);
  std::size_t n = kMax;
  // Step back over continuation bytes so no UTF-8 sequence is cut in two.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

void set_current_thread_name(std::string_view name) {
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

std::string current_thread_name() {
  std::array<char, 64> buf{};
  if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) return {};
  return std::string(buf.data());
}

}  // namespace zarn::rt
