zarn_bench(bench_frame SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frame_bench.cpp DEPS zarn_core)
zarn_bench(bench_postcard SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/postcard_bench.cpp DEPS zarn_core)
