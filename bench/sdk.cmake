zarn_bench(bench_subscription_hub SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/subscription_hub_bench.cpp DEPS zarn_sdk)
