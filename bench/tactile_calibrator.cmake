zarn_bench(bench_tactile_inference SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tactile_inference_bench.cpp
           DEPS zarn_tactile_calibrator)
