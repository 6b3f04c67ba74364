# Zenoh's transport session on one link: handshake, lease, channels, batching and fragmentation.
list(APPEND ZARN_CLIENT_SOURCES
  src/zenoh/transport/channels.cpp
  src/zenoh/transport/link.cpp
  src/zenoh/transport/session.cpp
)

zarn_test(zarn_client_zenoh_transport_test
  SOURCES
    test/zenoh/transport/channels_test.cpp
    test/zenoh/transport/peer.cpp
    test/zenoh/transport/session_test.cpp
    test/zenoh/proto/traces.cpp
  DEPS zarn_client zarn_json
)
if(TARGET zarn_client_zenoh_transport_test)
  target_compile_definitions(zarn_client_zenoh_transport_test PRIVATE
    ZARN_ZENOH_TRACES="${CMAKE_CURRENT_SOURCE_DIR}/test/zenoh/traces")
endif()
