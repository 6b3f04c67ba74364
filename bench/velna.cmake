zarn_bench(bench_velna SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/velna_bench.cpp DEPS zarn_velna)
zarn_bench(bench_velna_server SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/velna_server_bench.cpp DEPS zarn_velna)
