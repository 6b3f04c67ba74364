#pragma once
// The waiters armed on one runtime (see AsyncWaiter).

#include <mutex>

#include "zarn/runtime/detail/wait.hpp"

namespace zarn::rt::detail {

class WaiterRegistry {
 public:
  void add(AsyncWaiter* w);
  void remove(AsyncWaiter* w);
  // Destroys the handler of every armed waiter unrun; called before the runtime's io_context goes.
  void drop_all();

 private:
  std::mutex m_;
  AsyncWaiter* head_ = nullptr;
};

}  // namespace zarn::rt::detail
