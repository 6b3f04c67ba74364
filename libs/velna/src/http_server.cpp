#include "zarn/velna/http_server.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zarn/core/ascii.hpp"
#include "zarn/runtime/openssl_exit.hpp"

namespace zarn::velna::http {

// The module's bytes, embedded at build time.
extern const std::string_view http_module;

namespace {

using MakeServer = Server* (*)(ServerSettings*);

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The module is written to an anonymous memory file and loaded from there: the program stays one file.
std::expected<MakeServer, std::string> load() {
  const int fd = ::memfd_create("zarn-http", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error("memfd_create"));
  for (std::size_t done = 0; done < http_module.size();) {
    const ssize_t n = ::write(fd, http_module.data() + done, http_module.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto error = system_error("writing the module");
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    done += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Stays loaded for the life of the process: servers made from it may outlive any caller. cpp-httplib sets up
  // libssl, and with it libcrypto, as it loads (see openssl_exit.hpp).
  rt::openssl_without_exit_cleanup();
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // the mapping keeps the file
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(why != nullptr ? why : "dlopen failed"));
  }
  auto make = reinterpret_cast<MakeServer>(::dlsym(lib, "zarn_velna_http_make_server"));
  if (make == nullptr) return std::unexpected(std::string("the module has no server entry"));
  return make;
}

}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (core::ascii_iequals(key, name)) return &value;
  }
  return nullptr;
}

std::expected<std::unique_ptr<Server>, std::string> make_http_server(ServerSettings settings) {
  static const std::expected<MakeServer, std::string> make = load();
  if (!make) return std::unexpected("cannot load the HTTP server module (" + make.error() + ")");
  return std::unique_ptr<Server>((*make)(&settings));
}

}  // namespace zarn::velna::http
