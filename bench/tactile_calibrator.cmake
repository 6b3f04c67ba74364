find_package(Eigen3 3.4 REQUIRED NO_MODULE)
zarn_bench(bench_tactile_inference SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tactile_inference_bench.cpp
           DEPS zarn_tactile_calibrator)
# The epoch benchmark drives the training stages directly, as the library's own tests do.
zarn_bench(bench_tactile_train SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tactile_train_bench.cpp
           DEPS zarn_tactile_calibrator Eigen3::Eigen)
target_include_directories(bench_tactile_train PRIVATE ${PROJECT_SOURCE_DIR}/libs/tactile_calibrator/src)
target_compile_options(bench_tactile_train PRIVATE -ffp-contract=off)
