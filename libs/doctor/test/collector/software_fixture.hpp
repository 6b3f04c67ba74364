#pragma once
// Fixtures of the software probe tests: fake programs on a private PATH, and look-ups pointed at a loopback
// server of the test's own, so that no probe reaches the real programs or leaves the machine.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loopback_server.hpp"
#include "temp_dir.hpp"

namespace zarn::doctor::test {

// Sets environment variables for the life of the object and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A PATH of one private directory holding the fake programs, and the release and package-index hosts on a
// loopback server (every path answers 404 unless the test adds a route).
class FakeHost {
 public:
  FakeHost() {
    env_.set("PATH", bin_.path().string());
    env_.set("ZARN_RELEASE_API_URL", server_.base());
    env_.set("ZARN_PACKAGE_INDEX_URL", server_.base());
    env_.set("ZARN_RELEASE_ORG", "test-org");
  }
  // A shell script named `name` on the PATH.
  void program(const std::string& name, const std::string& body) {
    const auto path = bin_ / name;
    write_file(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // A program that prints the text exactly (quoted for the shell's printf).
  void printing(const std::string& name, const std::string& text) {
    const auto file = bin_ / (name + ".out");
    write_file(file, text);
    program(name, "exec /bin/cat " + shell_quote(file.string()));
  }
  const std::filesystem::path& bin() const { return bin_.path(); }
  zarn::test::net::LoopbackServer& server() { return server_; }
  ScopedEnv& env() { return env_; }

 private:
  TempDir bin_;
  zarn::test::net::LoopbackServer server_;
  ScopedEnv env_;
};

}  // namespace zarn::doctor::test
