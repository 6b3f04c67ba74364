zarn_bench(bench_cli_startup SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_startup_bench.cpp DEPS zarn_cli)
target_compile_definitions(bench_cli_startup PRIVATE ZARN_BINARY="$<TARGET_FILE:zarn>")
add_dependencies(bench_cli_startup zarn)
