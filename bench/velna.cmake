zarn_bench(bench_velna SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/velna_bench.cpp DEPS zarn_velna)
