# Streams: the manager of a session's device streams, the stream handles and the publisher.
list(APPEND ZARN_CLIENT_SOURCES
  src/stream/manager.cpp
  src/stream/publisher.cpp
  src/stream/stream_hold.cpp
)

# Against the device simulator over loopback UDP.
zarn_test(zarn_client_stream_manager_test
  SOURCES
    test/stream/manager_test.cpp
    test/stream/first_frame_test.cpp
  DEPS zarn_client zarn_sim
)
