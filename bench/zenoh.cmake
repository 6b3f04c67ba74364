zarn_bench(bench_zenoh SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zenoh_bench.cpp DEPS zarn_client)
zarn_bench(bench_zenoh_codec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zenoh_codec_bench.cpp DEPS zarn_client)
