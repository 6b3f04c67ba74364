# Streams: the payload codec pair (typed value <-> payload bytes in the negotiated encoding).
list(APPEND ZARN_CLIENT_SOURCES
  src/stream/payload_codec.cpp
)

zarn_test(zarn_client_stream_test
  SOURCES
    test/stream/payload_codec_test.cpp
    test/stream/typed_stream_test.cpp
  DEPS zarn_client
)
zarn_test_parts(zarn_client_stream_test test/stream/payload_round_trip_test.cpp 2)
