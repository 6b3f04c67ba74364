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
    test/zenoh/proto/trace_test.cpp
    test/zenoh/proto/traces.cpp
  DEPS zarn_client zarn_json
)
if(TARGET zarn_client_zenoh_proto_test)
  target_compile_definitions(zarn_client_zenoh_proto_test PRIVATE
    ZARN_ZENOH_TRACES="${CMAKE_CURRENT_SOURCE_DIR}/test/zenoh/traces")
endif()
