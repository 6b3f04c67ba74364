# Capability model: the device's resources with their indexes, merged from node types and nodes.
list(APPEND ZARN_CLIENT_SOURCES
  src/capability/build.cpp
)

zarn_test(zarn_client_capability_test
  SOURCES
    test/capability/build_test.cpp
  DEPS zarn_client
)
