zarn_bench(bench_gauge SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gauge_bench.cpp DEPS gauge)
