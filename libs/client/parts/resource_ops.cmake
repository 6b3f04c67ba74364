# Resource operations by path (raw reads, writes and streams through one dispatch), stream rates, device
# identity and the runtime that serves a device.
list(APPEND ZARN_CLIENT_SOURCES
  src/manager/resource_ops.cpp
  src/manager/stream_rate.cpp
  src/manager/hardware_identity.cpp
  src/manager/session_liveness.cpp
  src/manager/device_runtime.cpp
)

# Against the simulator and a custom backend of the test's own.
zarn_test(zarn_client_resource_ops_test
  SOURCES
    test/manager/resource_ops_test.cpp
    test/manager/device_identity_test.cpp
  DEPS zarn_client zarn_sim
)
