# Time synchronisation: the drift, offset and clock-jump arithmetic and the exchange.
list(APPEND ZARN_CLIENT_SOURCES
  src/time_sync.cpp
  src/time_sync_exchange.cpp
)

zarn_test(zarn_client_time_sync_test
  SOURCES
    test/time_sync_test.cpp
  DEPS zarn_client
)
