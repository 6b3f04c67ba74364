#pragma once
// The waiters armed on one runtime (see AsyncWaiter).

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "zarn/runtime/detail/wait.hpp"

namespace zarn::rt::detail {

class WaiterRegistry {
 public:
  void add(AsyncWaiter* w);
  void remove(AsyncWaiter* w);
  // A woken waiter's resumption is taken: it leaves the list and runs until end_resume.
  void begin_resume(AsyncWaiter* w);
  void end_resume();
  // Destroys the handler of every armed or woken waiter unrun, and waits for the resumptions taken already;
  // called before the runtime's io_context goes.
  void drop_all();

 private:
  void unlink_locked(AsyncWaiter* w);

  std::mutex m_;
  std::condition_variable resumed_;  // a resumption ended while drop_all waits
  AsyncWaiter* head_ = nullptr;
  std::size_t resuming_ = 0;
  bool dropping_ = false;
};

}  // namespace zarn::rt::detail
