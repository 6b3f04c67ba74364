zarn_bench(bench_mcap SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mcap_bench.cpp DEPS zarn_mcap PkgConfig::LZ4)
zarn_bench(bench_recorder SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/recorder_bench.cpp DEPS zarn_recording PkgConfig::LZ4)
