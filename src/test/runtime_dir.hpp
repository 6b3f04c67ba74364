#pragma once
// A runtime directory of the test process's own, so that its publish/subscribe sessions find only each other (a
// test process beside it that runs a simulator of the same serial number must not answer for ours through its
// bridge). Made once, removed when the process ends.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace zarn::cli::test {

inline const std::string& private_runtime_dir_path() {
  struct Dir {
    Dir() {
      char name[] = "/tmp/zarn-cli-test-XXXXXX";
      if (::mkdtemp(name) != nullptr && ::setenv("XDG_RUNTIME_DIR", name, 1) == 0) path = name;
    }
    ~Dir() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string path;
  };
  static const Dir made;
  return made.path;
}

}  // namespace zarn::cli::test
