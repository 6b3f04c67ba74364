zarn_bench(bench_zenoh SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zenoh_bench.cpp DEPS zarn_client)
