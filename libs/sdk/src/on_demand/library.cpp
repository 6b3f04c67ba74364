#include "on_demand/library.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "zarn/runtime/openssl_exit.hpp"

namespace zarn::sdk::on_demand {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "zarn-command: error while loading shared libraries: %s\n", what != nullptr ? what : "unknown");
  std::fflush(stderr);
  ::_exit(127);
}

}  // namespace

void* symbol(const char* soname, const char* name) {
  // dlopen counts its references: opening a loaded library again only finds it.
  // libcrypto, and libzip that brings it, must find it told first (see openssl_exit.hpp).
  rt::openssl_without_exit_cleanup();
  static std::mutex m;
  std::lock_guard lock(m);
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) fail(::dlerror());
  void* address = ::dlsym(lib, name);
  if (address == nullptr) fail(::dlerror());
  return address;
}

}  // namespace zarn::sdk::on_demand
