#pragma once
// The runtime that serves a device, and tasks started for it there.
//
//   auto rt = runtime_handle(*dev);                  // a native session's own runtime
//   auto job = spawn_task(*dev, poll_comm_diag(dev)); // a JoinHandle; never fails
//
// A native device's tasks go to the calling thread's runtime when it has one, else to the session's. Every
// custom-backend device shares one process-wide runtime, made on first use and kept until the process ends.

#include <optional>

#include "zarn/client/manager/client_device.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::client {

rt::RuntimeHandle runtime_handle(const ClientDevice& device);

// The runtime of every custom-backend device.
const rt::RuntimeHandle& custom_backend_runtime();

// The runtime whose thread receives the device's stream samples, when that thread can also run their consumer:
// the publish/subscribe layer's for a device on the Zenoh backend (its samples reach their channels on that
// layer's one thread). A consumer there is woken with no second thread per sample. None for other devices.
std::optional<rt::RuntimeHandle> stream_receiver_runtime(const ClientDevice& device);

// Where spawn_task starts a task for the device.
rt::RuntimeHandle task_runtime_for(const ClientDevice& device);

template <class T>
rt::JoinHandle<T> spawn_task(const ClientDevice& device, asio::awaitable<T> task) {
  return rt::spawn(task_runtime_for(device), std::move(task));
}

}  // namespace zarn::client
