# Connecting a device through the publish/subscribe layer: the connect thread and the manager's Zenoh connects.
list(APPEND ZARN_CLIENT_SOURCES
  src/manager/zenoh_connect.cpp
)

if(ZARN_BUILD_TESTS)
  zarn_test(zarn_client_zenoh_connect_test
    SOURCES test/manager/zenoh_connect_test.cpp
    DEPS zarn_client zarn_sim
  )
endif()
