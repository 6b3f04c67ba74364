zarn_bench(bench_mcap SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mcap_bench.cpp DEPS zarn_mcap PkgConfig::LZ4)
