/*
 * Exercises FileLock against real files, each test in a temporary directory of its own that goes
 * when the test ends. Contention is probed with a non-waiting acquire, whose refusal busy() tells
 * apart from other errors. The holder is another handle in the same process, a handle on another
 * thread, or a forked child.
 */
#include "zarn/runtime/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace zarn::rt {
namespace {

namespace fs = std::filesystem;

struct LockDir {
  LockDir() {
    char tmpl[] = "/tmp/zarn-file-lock-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // The error_code overload reports failure without throwing a filesystem_error, which would
  // terminate the process if it left a destructor.
  ~LockDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// True for would-block only: a missing file or other failure gives false, so it cannot pass for
// contention.
bool busy(const std::expected<FileLock, std::error_code>& r) {
  return !r && r.error() == std::errc::operation_would_block;
}

TEST(FileLock, IsExclusiveUntilReleasedOrMoved) {
  LockDir dir;
  const auto file = dir.path / "a.lock";
  auto first = FileLock::acquire(file);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(busy(FileLock::acquire(file, {.wait = false})));

  FileLock moved = std::move(*first);
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(busy(FileLock::acquire(file, {.wait = false})));  // the move kept it held

  moved.release();
  EXPECT_FALSE(moved.held());
  auto again = FileLock::acquire(file, {.wait = false});
  EXPECT_TRUE(again && again->held());
}

TEST(FileLock, AMissingFileIsCreatedOrRefusedAsAsked) {
  LockDir dir;
  auto refused = FileLock::acquire(dir.path / "none.lock", {.create = false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir.path / "none.lock"));

  // The umask would strip bits from the requested mode. It is process-wide, so it is restored
  // before an ASSERT can return early.
  const mode_t old = ::umask(0);
  auto created = FileLock::acquire(dir.path / "new.lock", {.mode = 0600});
  ::umask(old);
  ASSERT_TRUE(created);
  EXPECT_EQ(fs::status(dir.path / "new.lock").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  auto no_dir = FileLock::acquire(dir.path / "no" / "such.lock");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), std::errc::no_such_file_or_directory);
}

TEST(FileLock, AWaitingAcquireGetsTheLockWhenTheHolderLetsGo) {
  LockDir dir;
  const auto file = dir.path / "w.lock";
  auto holder = FileLock::acquire(file);
  ASSERT_TRUE(holder);
  std::atomic<bool> got = false;
  std::thread waiter([&] {
    auto lock = FileLock::acquire(file);
    got = lock.has_value();
  });
  // Holds whether or not the thread has started yet, since got turns true only after an acquire
  // succeeds.
  EXPECT_FALSE(got);  // cannot have it while held
  holder->release();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(FileLock, DiesWithAProcessThatHeldIt) {
  LockDir dir;
  const auto file = dir.path / "p.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = FileLock::acquire(file);
    (void)!::write(ready[1], lock ? "1" : "0", 1);
    ::pause();  // killed holding it
    std::_Exit(0);
  }
  char c = 0;
  // Blocks until the child has tried the lock; probing earlier could find it still free.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  EXPECT_TRUE(busy(FileLock::acquire(file, {.wait = false})));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child has been reaped, so its lock is already gone and no waiting is needed.
  EXPECT_TRUE(FileLock::acquire(file, {.wait = false}));
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace zarn::rt
