#include "zarn/runtime/openssl_exit.hpp"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <mutex>

namespace zarn::rt {

void openssl_without_exit_cleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Stays loaded: the libraries that need it keep it loaded as well.
    void* lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    const auto init = reinterpret_cast<decltype(&::OPENSSL_init_crypto)>(::dlsym(lib, "OPENSSL_init_crypto"));
    if (init != nullptr) init(OPENSSL_INIT_NO_ATEXIT, nullptr);
  });
}

}  // namespace zarn::rt
