zarn_bench(bench_stream_payload SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stream_payload_bench.cpp DEPS zarn_client)
zarn_bench(bench_typed_stream SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/typed_stream_bench.cpp DEPS zarn_client zarn_sim)
