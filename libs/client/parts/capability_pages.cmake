# Capability records and pages of a device shared between processes: the JSON records, the pages a bridge
# serves, the snapshot it serves them from, and the reader on the other side.
list(APPEND ZARN_CLIENT_SOURCES
  src/zenoh/capability/bridge_pages.cpp
  src/zenoh/capability/reader.cpp
  src/zenoh/capability/records.cpp
  src/zenoh/capability/snapshot.cpp
)

zarn_test(zarn_client_capability_pages_test
  SOURCES
    test/zenoh/capability/records_test.cpp
    test/zenoh/capability/bridge_pages_test.cpp
    test/zenoh/capability/reader_test.cpp
  DEPS zarn_client
)

zarn_test(zarn_client_capability_pages_sim_test
  SOURCES
    test/zenoh/capability/round_trip_sim_test.cpp
  DEPS zarn_client zarn_sim
)

# The device bridge: its start-up and management, the answers to queries and its streams.
list(APPEND ZARN_CLIENT_SOURCES
  src/zenoh/bridge/bridge.cpp
  src/zenoh/bridge/query.cpp
  src/zenoh/bridge/subscriptions.cpp
)

# The bridge against the simulator, asked from sessions of this process and of a helper process.
if(ZARN_BUILD_TESTS)
  add_executable(zarn_bridge_peer test/zenoh/bridge/bridge_peer_main.cpp)
  target_link_libraries(zarn_bridge_peer PRIVATE zarn_options zarn_client)
  zarn_test(zarn_client_bridge_sim_test
    SOURCES
      test/zenoh/bridge/bridge_sim_test.cpp
      test/zenoh/bridge/subscriptions_sim_test.cpp
    DEPS zarn_client zarn_sim
  )
  target_compile_definitions(zarn_client_bridge_sim_test PRIVATE ZARN_BRIDGE_PEER="$<TARGET_FILE:zarn_bridge_peer>")
  add_dependencies(zarn_client_bridge_sim_test zarn_bridge_peer)
endif()
