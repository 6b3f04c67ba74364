# Streams: the manager of a session's device streams and the raw stream handle.
list(APPEND ZARN_CLIENT_SOURCES
  src/stream/manager.cpp
  src/stream/raw_stream.cpp
)

# Against the device simulator over loopback UDP.
zarn_test(zarn_client_stream_manager_test
  SOURCES
    test/stream/manager_test.cpp
  DEPS zarn_client zarn_sim
)
