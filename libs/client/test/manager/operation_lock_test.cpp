// The per-device operation lock: tried only, released by whichever thread ends the operation.
#include <gtest/gtest.h>

#include <thread>

#include "zarn/client/manager/operation_lock.hpp"

namespace zarn::client {
namespace {

TEST(OperationLock, OneHolderAtATimeAndAnyThreadReleases) {
  OperationLock lock;
  auto first = lock.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_TRUE(lock.held());
  EXPECT_FALSE(lock.try_acquire()) << "a second holder is refused at once";

  std::thread([g = std::move(*first)]() mutable { g.release(); }).join();
  EXPECT_FALSE(lock.held()) << "released on another thread than the one that took it";

  auto second = lock.try_acquire();
  ASSERT_TRUE(second);
  auto moved = std::move(*second);
  second.reset();
  EXPECT_TRUE(lock.held()) << "a moved-from guard releases nothing";
  moved.release();
  moved.release();
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(lock.try_acquire()) << "releasing twice leaves the lock free";
}

TEST(OperationLock, CopiesOfTheLockShareOneFlagAndAGuardOutlivesIt) {
  std::optional<OperationLock::Guard> guard;
  OperationLock copy;
  {
    OperationLock lock;
    copy = lock;
    guard = lock.try_acquire();
    ASSERT_TRUE(guard);
  }
  EXPECT_TRUE(copy.held());
  guard.reset();
  EXPECT_FALSE(copy.held());
}

}  // namespace
}  // namespace zarn::client
