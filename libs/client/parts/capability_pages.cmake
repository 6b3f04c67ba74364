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
