# Reaching a device through the publish/subscribe layer: the device proxy and the Zenoh backend.
list(APPEND ZARN_CLIENT_SOURCES
  src/zenoh/proxy/proxy.cpp
  src/zenoh/proxy/time_sync.cpp
  src/backend/zenoh_backend.cpp
)

zarn_test(zarn_client_zenoh_proxy_test
  SOURCES
    test/zenoh/proxy/proxy_test.cpp
    test/zenoh/proxy/time_sync_test.cpp
  DEPS zarn_client
)

if(ZARN_BUILD_TESTS)
  zarn_test(zarn_client_zenoh_backend_sim_test
    SOURCES test/zenoh/proxy/backend_sim_test.cpp
    DEPS zarn_client zarn_sim
  )
endif()
