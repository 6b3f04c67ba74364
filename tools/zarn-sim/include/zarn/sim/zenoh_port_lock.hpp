#pragma once
// The one lock of the tests whose simulated Zenoh device listens on port 7447 (the port the road to such a
// device requires): held for a test's whole run, so that two such tests never run at once on this host.

#include <utility>

#include "zarn/runtime/file_lock.hpp"

namespace zarn::sim {

class ZenohPortLock {
 public:
  ZenohPortLock() {
    if (auto lock = rt::FileLock::acquire("/tmp/zarn-sim-zenoh-7447.lock", {.mode = 0600})) lock_ = std::move(*lock);
  }
  bool held() const { return lock_.held(); }

 private:
  rt::FileLock lock_;
};

}  // namespace zarn::sim
