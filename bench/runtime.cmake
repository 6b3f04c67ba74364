zarn_bench(bench_runtime SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/runtime_bench.cpp DEPS zarn_runtime)
