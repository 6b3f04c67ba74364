#include "small_tmpfs.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "journal.hpp"

namespace zarn::recording::mcap::testing {
namespace {

constexpr int kRefused = 77;

bool write_proc(const char* file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

nlohmann::json in_small_tmpfs(std::uint64_t size, const std::function<nlohmann::json(const std::filesystem::path&)>& body) {
  TempDir outer;
  const auto mount_point = outer / "fs";
  const auto result_file = outer / "result.json";
  std::filesystem::create_directory(mount_point);

  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return nlohmann::json{{"error", "fork failed"}};
  }
  if (child == 0) {
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kRefused);
    if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      ::_exit(kRefused);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kRefused);
    const std::string options = "size=" + std::to_string(size);
    if (::mount("zarn-test", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0) ::_exit(kRefused);
    nlohmann::json result;
    try {
      result = body(mount_point);
    } catch (const std::exception& e) {
      result = {{"error", e.what()}};
    }
    std::ofstream(result_file) << result.dump();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kRefused) return nullptr;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the child in the namespace failed (status " << status << ")";
    return nlohmann::json{{"error", "child failed"}};
  }
  std::ifstream in(result_file);
  return nlohmann::json::parse(in);
}

}  // namespace zarn::recording::mcap::testing
