# The connection manager: the device record, its backends, alias registration and connection events.
list(APPEND ZARN_CLIENT_SOURCES
  src/backend/native_session.cpp
  src/manager/client_device.cpp
  src/manager/connection_event.cpp
  src/manager/device_manager.cpp
)

zarn_test(zarn_client_manager_test
  SOURCES
    test/manager/device_manager_test.cpp
    test/manager/operation_lock_test.cpp
  DEPS zarn_client
)

# Connecting, negotiating and disconnecting end to end against the device simulator on loopback.
zarn_test(zarn_client_manager_sim_test
  SOURCES
    test/manager/connect_sim_test.cpp
    test/manager/negotiation_sim_test.cpp
  DEPS zarn_client zarn_sim
)
