// Every test process gets a runtime directory of its own (mode 0700 from mkdtemp, removed when the process
// ends), so that the publish/subscribe sessions of tests that run side by side never meet through a shared
// one: simulated devices of one serial number in two tests stay apart. The processes a test starts inherit
// it and meet each other there; a test that sets its own directory keeps it.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

struct PrivateRuntimeDir {
  PrivateRuntimeDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zarn-test-run-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr && ::setenv("XDG_RUNTIME_DIR", name.c_str(), 1) == 0) path = name;
  }
  ~PrivateRuntimeDir() {
    // A forked child that exits must not take its parent's directory with it.
    if (path.empty() || ::getpid() != owner) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
  pid_t owner = ::getpid();
};

const PrivateRuntimeDir made;

}  // namespace
