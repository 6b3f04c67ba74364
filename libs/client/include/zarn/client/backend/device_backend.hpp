#pragma once
// What reaches a device record, by name only: the operations, the native session and the Zenoh backend are
// declared here and defined in backend_ops.hpp, native_session.hpp and zenoh_backend.hpp, so that a unit
// that only carries a record around does not parse the protocol layers behind it.

#include <memory>
#include <variant>

namespace zarn::client {

class BackendOps;     // backend/backend_ops.hpp
class NativeSession;  // backend/native_session.hpp
class ZenohBackend;   // backend/zenoh_backend.hpp

struct NativeBackend {
  std::shared_ptr<NativeSession> session;
};

struct CustomBackend {
  std::shared_ptr<BackendOps> ops;
};

struct ZenohDeviceBackend {
  std::shared_ptr<ZenohBackend> backend;
};

// Native: a protocol session of this process; Custom: an object built elsewhere; Zenoh: a device another
// process shares (or one speaking the publish/subscribe layer), reached by path through that layer.
using DeviceBackend = std::variant<NativeBackend, CustomBackend, ZenohDeviceBackend>;

// The operations of a backend that takes paths (Custom or Zenoh); null for a native one.
BackendOps* path_backend_ops(const DeviceBackend& backend);
// The Zenoh backend, or null.
ZenohBackend* zenoh_backend_of(const DeviceBackend& backend);

}  // namespace zarn::client
