# The native device session: connection options, identification, the HELLO handshake, the session
# state and the heartbeat.
list(APPEND ZARN_CLIENT_SOURCES
  src/device/connect_options.cpp
  src/device/connection_handle.cpp
  src/device/device_info.cpp
  src/device/heartbeat_counter.cpp
  src/device/heartbeat_task.cpp
  src/device/hello.cpp
  src/device/protocol_connection.cpp
  src/device/session_state.cpp
  src/device/session_streams.cpp
)

# What the session decides without a device: options, replies and the heartbeat's loss counting.
zarn_test(zarn_client_device_test
  SOURCES
    test/device/connect_options_test.cpp
    test/device/device_info_test.cpp
    test/device/hello_test.cpp
    test/device/heartbeat_counter_test.cpp
    test/device/session_streams_test.cpp
  DEPS zarn_client
)

# The session end to end against the device simulator, over UDP on loopback and over its pty.
zarn_test(zarn_client_connection_test
  SOURCES
    test/device/connection_test.cpp
    test/device/handle_test.cpp
    test/device/one_worker_test.cpp
    test/device/heartbeat_test.cpp
    test/time_sync_session_test.cpp
  DEPS zarn_client zarn_sim
)
