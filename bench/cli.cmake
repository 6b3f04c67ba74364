# The start-up anchor: the same compile and link flags as zarn (zarn_options and the build type's); not a
# Google Benchmark program, so not named bench_*.
add_executable(hello_anchor ${CMAKE_CURRENT_SOURCE_DIR}/hello.cpp)
target_link_libraries(hello_anchor PRIVATE zarn_options)

zarn_bench(bench_cli_startup SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_startup_bench.cpp DEPS zarn_cli)
target_compile_definitions(bench_cli_startup PRIVATE ZARN_BINARY="$<TARGET_FILE:zarn>"
                                                     HELLO_BINARY="$<TARGET_FILE:hello_anchor>")
add_dependencies(bench_cli_startup zarn hello_anchor)

# The hand viewer's frame logging into the data server, against encoding the same messages alone.
zarn_bench(bench_viz_frame SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/viz_frame_bench.cpp DEPS zarn_cli gauge)
