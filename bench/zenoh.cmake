zarn_bench(bench_zenoh SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zenoh_bench.cpp DEPS zarn_client)
zarn_bench(bench_zenoh_codec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zenoh_codec_bench.cpp DEPS zarn_client)
zarn_bench(bench_zenoh_declare SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zenoh_declare_bench.cpp DEPS zarn_client)
if(TARGET bench_zenoh_declare)
  # Drives a session through its link interface, which is the layer's own.
  target_include_directories(bench_zenoh_declare PRIVATE ${PROJECT_SOURCE_DIR}/libs/client/src/zenoh)
endif()
# The anchor of shared_fanout.sh: a sample handed to K sleeping readers over Unix sockets, nothing else.
add_executable(fanout_reference ${CMAKE_CURRENT_SOURCE_DIR}/fanout_reference.cpp)
target_link_libraries(fanout_reference PRIVATE zarn_options)
