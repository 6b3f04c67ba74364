# Zenoh's wire protocol: the messages and their codec, key expression tables, reassembly.
list(APPEND ZARN_CLIENT_SOURCES
  src/zenoh/proto/body_codec.cpp
  src/zenoh/proto/expr_table.cpp
  src/zenoh/proto/network_codec.cpp
  src/zenoh/proto/reassembler.cpp
  src/zenoh/proto/scouting_codec.cpp
  src/zenoh/proto/transport_codec.cpp
  src/zenoh/proto/values.cpp
  src/zenoh/proto/zint.cpp
)

zarn_test(zarn_client_zenoh_proto_test
  SOURCES
    test/zenoh/proto/codec_test.cpp
  DEPS zarn_client
)
