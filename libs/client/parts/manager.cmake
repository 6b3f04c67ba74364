# The connection manager: the device record, its backends, alias registration and connection events.
list(APPEND ZARN_CLIENT_SOURCES
  src/manager/client_device.cpp
  src/manager/connection_event.cpp
  src/manager/device_manager.cpp
)

zarn_test(zarn_client_manager_test
  SOURCES
    test/manager/device_manager_test.cpp
  DEPS zarn_client
)
