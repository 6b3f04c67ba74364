# The bridge watcher: a shared device's liveliness token as down and up callbacks.
list(APPEND ZARN_CLIENT_SOURCES
  src/zenoh/watcher/watcher.cpp
)

zarn_test(zarn_client_zenoh_watcher_test
  SOURCES test/zenoh/watcher/watcher_test.cpp
  DEPS zarn_client
)
