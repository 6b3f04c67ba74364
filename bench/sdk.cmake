zarn_bench(bench_subscription_hub SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/subscription_hub_bench.cpp DEPS zarn_sdk)
# The glove's EMF pose solver and reach planes, each against the library work it is made of.
zarn_bench(bench_emf SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/emf_bench.cpp DEPS zarn_sdk zarn_sim gauge)
target_include_directories(bench_emf PRIVATE ${PROJECT_SOURCE_DIR}/libs/sdk/src)
# The glove's joint-angle solve against gauge's IK alone.
zarn_bench(bench_glove_ik SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/glove_ik_bench.cpp DEPS zarn_sdk zarn_sim gauge)
target_include_directories(bench_glove_ik PRIVATE ${PROJECT_SOURCE_DIR}/libs/sdk/src)
# The tactile point cloud's skinning and taxel pass against one matrix applied to every mesh vertex.
zarn_bench(bench_mesh_skinning SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mesh_skinning_bench.cpp DEPS zarn_sdk)
target_include_directories(bench_mesh_skinning PRIVATE ${PROJECT_SOURCE_DIR}/libs/sdk/src)
# The online finger filter's steps against one 9×9 symmetric eigen-decomposition.
zarn_bench(bench_online_kf SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/online_kf_bench.cpp DEPS zarn_sdk gauge)
target_include_directories(bench_online_kf PRIVATE ${PROJECT_SOURCE_DIR}/libs/sdk/src ${PROJECT_SOURCE_DIR}/libs/sdk/test)
# The glove's EMF/IMU fusion and kf_imu step against their budgets and the hand solver; prints the ratios.
zarn_bench(bench_glove_fusion SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/glove_fusion_bench.cpp DEPS zarn_sdk zarn_sim gauge)
target_include_directories(bench_glove_fusion PRIVATE ${PROJECT_SOURCE_DIR}/libs/sdk/src ${PROJECT_SOURCE_DIR}/libs/sdk/test)
# A device reached through another process's bridge against one held directly, with its holder a child process
# (a program of its own, not a Google Benchmark one, so not named bench_*).
add_executable(shared_device_bench ${CMAKE_CURRENT_SOURCE_DIR}/shared_device_bench.cpp)
target_link_libraries(shared_device_bench PRIVATE zarn_options zarn_sdk zarn_sim)
# The ZH1 composite's joint-states rate and tactile-status period over the test driver stand-in, each against a
# plain sleep loop to the same schedule beside it (a program of its own, not a Google Benchmark one).
add_executable(zh1_streams_bench ${CMAKE_CURRENT_SOURCE_DIR}/zh1_streams_bench.cpp
                                 ${PROJECT_SOURCE_DIR}/libs/sdk/test/devices/zh1_driver_stand_in.cpp)
target_link_libraries(zh1_streams_bench PRIVATE zarn_options zarn_sdk zarn_sim zarn_hand)
target_include_directories(zh1_streams_bench PRIVATE ${PROJECT_SOURCE_DIR}/libs/sdk/src ${PROJECT_SOURCE_DIR}/libs/sdk/test)
