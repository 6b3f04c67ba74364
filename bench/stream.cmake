zarn_bench(bench_stream_payload SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stream_payload_bench.cpp DEPS zarn_client)
zarn_bench(bench_typed_stream SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/typed_stream_bench.cpp DEPS zarn_client zarn_sim)

# The reference receiver of sub_1khz.sh (not a Google Benchmark program, so not named bench_*).
add_executable(sub_reference ${CMAKE_CURRENT_SOURCE_DIR}/sub_reference.cpp)
target_link_libraries(sub_reference PRIVATE zarn_options zarn_client zarn_sim)

# The anchor of one_shot.sh: the datagrams of one `zarn get`, `set`, `ping` or `resources`, and nothing else.
add_executable(one_shot_reference ${CMAKE_CURRENT_SOURCE_DIR}/one_shot_reference.cpp)
target_link_libraries(one_shot_reference PRIVATE zarn_options zarn_client zarn_sim)

# The timer of one_shot.sh: a child's wall and CPU time to the microsecond.
add_executable(child_time ${CMAKE_CURRENT_SOURCE_DIR}/child_time.cpp)
target_link_libraries(child_time PRIVATE zarn_options)
