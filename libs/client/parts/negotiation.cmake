# Capability negotiation: the native capability pages, the walk over them and the payload formats of rows.
list(APPEND ZARN_CLIENT_SOURCES
  src/capability/lookup.cpp
  src/capability/native_pages.cpp
  src/capability/negotiation.cpp
  src/capability/page_walk.cpp
  src/capability/payload_format.cpp
)

zarn_test(zarn_client_negotiation_test
  SOURCES
    test/capability/lookup_test.cpp
    test/capability/native_pages_test.cpp
  DEPS zarn_client
)
