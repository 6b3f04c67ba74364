# The redacted log export and its packing against a plain 64 KiB copy of the same files, with peak memory (a
# program of its own, not a Google Benchmark one).
add_executable(bench_log_export ${CMAKE_CURRENT_SOURCE_DIR}/log_export_bench.cpp)
target_link_libraries(bench_log_export PRIVATE zarn_options zarn_doctor zarn_fmt)
# The tactile dead-pixel check over 100 frames against one std::sort of the same values; prints the ratio.
zarn_bench(bench_doctor_tactile SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/doctor_tactile_bench.cpp DEPS zarn_doctor)
# One thumb-opposition command cycle against one model update of the same hand; prints ns per cycle and the ratio.
zarn_bench(bench_opposition_cycle SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/opposition_cycle_bench.cpp DEPS zarn_doctor)
