zarn_bench(bench_gauge SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gauge_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/gauge_ik_bench.cpp
           DEPS gauge)
# The reference IK solver the hand IK is measured against (benchmark only).
find_package(orocos_kdl REQUIRED)
target_link_libraries(bench_gauge PRIVATE ${orocos_kdl_LIBRARIES})
