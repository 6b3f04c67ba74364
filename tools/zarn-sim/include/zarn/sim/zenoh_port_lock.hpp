#pragma once
// The one lock of the tests whose simulated Zenoh device listens on port 7447 (the port the road to such a
// device requires): held for a test's whole run, so that two such tests never run at once on this host.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zarn::sim {

class ZenohPortLock {
 public:
  ZenohPortLock() : fd_(::open("/tmp/zarn-sim-zenoh-7447.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0) {
      }
    }
  }
  ~ZenohPortLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ZenohPortLock(const ZenohPortLock&) = delete;
  ZenohPortLock& operator=(const ZenohPortLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace zarn::sim
