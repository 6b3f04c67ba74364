#include "small_tmpfs.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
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

struct Child {
  std::uint64_t size;
  const std::filesystem::path* mount_point;
  const std::filesystem::path* result_file;
  const std::function<nlohmann::json(const std::filesystem::path&)>* body;
};

// A user namespace is refused to a process of more than one thread. After fork() ThreadSanitizer's
// runtime starts a thread of its own in the child; after clone() without CLONE_VM it does not.
int child_body(const Child& c) {
  const auto uid = ::getuid();
  const auto gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return kRefused;
  if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return kRefused;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kRefused;
  const std::string options = "size=" + std::to_string(c.size);
  if (::mount("zarn-test", c.mount_point->c_str(), "tmpfs", 0, options.c_str()) != 0) return kRefused;
  nlohmann::json result;
  try {
    result = (*c.body)(*c.mount_point);
  } catch (const std::exception& e) {
    result = {{"error", e.what()}};
  }
  std::ofstream(*c.result_file) << result.dump();
  return 0;
}

// The child ends the whole process by the system call: a sanitizer's runtime may have a thread of its own there by
// then, which clone()'s own exit of the calling thread would leave running (the parent then waits for ever), and
// _exit, a call that never returns, makes AddressSanitizer look for the bounds of a stack it cannot know for one of
// our own, and warn that false reports may follow.
int run_child(void* arg) {
  const int code = child_body(*static_cast<const Child*>(arg));
  ::syscall(SYS_exit_group, code);
  return code;
}

}  // namespace

nlohmann::json in_small_tmpfs(std::uint64_t size, const std::function<nlohmann::json(const std::filesystem::path&)>& body) {
  TempDir outer;
  const auto mount_point = outer / "fs";
  const auto result_file = outer / "result.json";
  std::filesystem::create_directory(mount_point);

  // The child's own stack: clone() without CLONE_VM copies the memory, as fork() does.
  constexpr std::size_t kStack = 8 << 20;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    ADD_FAILURE() << "no stack for the child";
    return nlohmann::json{{"error", "mmap failed"}};
  }
  Child c{size, &mount_point, &result_file, &body};
  const pid_t child = ::clone(run_child, static_cast<char*>(stack) + kStack, SIGCHLD, &c);
  if (child < 0) {
    ::munmap(stack, kStack);
    ADD_FAILURE() << "clone failed";
    return nlohmann::json{{"error", "clone failed"}};
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::munmap(stack, kStack);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kRefused) return nullptr;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the child in the namespace failed (status " << status << ")";
    return nlohmann::json{{"error", "child failed"}};
  }
  std::ifstream in(result_file);
  return nlohmann::json::parse(in);
}

}  // namespace zarn::recording::mcap::testing
