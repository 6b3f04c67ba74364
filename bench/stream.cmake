zarn_bench(bench_stream_payload SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stream_payload_bench.cpp DEPS zarn_client)
