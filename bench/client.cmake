zarn_bench(bench_message SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/message_bench.cpp DEPS zarn_client zarn_sim)
