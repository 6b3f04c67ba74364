# The publish/subscribe layer: key expressions, configurations, sessions and their links.
list(APPEND ZARN_CLIENT_SOURCES
  src/zenoh/callback_queue.cpp
  src/zenoh/config.cpp
  src/zenoh/error.cpp
  src/zenoh/inproc.cpp
  src/zenoh/json5.cpp
  src/zenoh/key_expr.cpp
  src/zenoh/links.cpp
  src/zenoh/peer_uid.cpp
  src/zenoh/scouting.cpp
  src/zenoh/keys.cpp
  src/zenoh/session.cpp
  src/zenoh/session_config.cpp
  src/zenoh/session_core.cpp
  src/zenoh/session_open.cpp
  src/zenoh/zenoh_face.cpp
)

zarn_test(zarn_client_zenoh_test
  SOURCES
    test/zenoh/config_test.cpp
    test/zenoh/key_expr_test.cpp
    test/zenoh/keys_test.cpp
    test/zenoh/recent_ids_test.cpp
    test/zenoh/session_config_test.cpp
    test/zenoh/session_open_test.cpp
    test/zenoh/session_test.cpp
    test/zenoh/user_config_test.cpp
  DEPS zarn_client
)
if(TARGET zarn_client_zenoh_test)
  # The scouting unit's locator rules are tested through its private header.
  target_include_directories(zarn_client_zenoh_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/zenoh)
endif()

# Between processes: a helper process and the tests that run it (loopback and Unix sockets only).
if(ZARN_BUILD_TESTS)
  add_executable(zarn_zenoh_peer test/zenoh/peer_main.cpp)
  target_link_libraries(zarn_zenoh_peer PRIVATE zarn_options zarn_client)
  zarn_test(zarn_client_zenoh_link_test
    SOURCES test/zenoh/link_test.cpp test/zenoh/fanout_test.cpp test/zenoh/udp_connect_test.cpp test/zenoh/hostile_peer_test.cpp
      test/zenoh/transport/peer.cpp
    DEPS zarn_client
  )
  target_compile_definitions(zarn_client_zenoh_link_test PRIVATE ZARN_ZENOH_PEER="$<TARGET_FILE:zarn_zenoh_peer>")
  add_dependencies(zarn_client_zenoh_link_test zarn_zenoh_peer)
endif()
