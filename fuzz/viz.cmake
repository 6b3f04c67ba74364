find_package(Eigen3 3.4 REQUIRED NO_MODULE)
# The viewer's mesh reader, compiled on its own (it needs only the front end's error value).
zarn_fuzz(fuzz_stl_mesh SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stl_mesh_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/src/viz/model/stl.cpp ${PROJECT_SOURCE_DIR}/src/error/error.cpp)
if(TARGET fuzz_stl_mesh)
  target_include_directories(fuzz_stl_mesh PRIVATE ${PROJECT_SOURCE_DIR}/src)
endif()

# The fingertip format and payload decoder, with the records and the transform it uses.
zarn_fuzz(fuzz_fingertip_decoder SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fingertip_decoder_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/src/viz/tactile/fingertip_decoder.cpp ${PROJECT_SOURCE_DIR}/src/viz/tactile/raw_format.cpp
          ${PROJECT_SOURCE_DIR}/src/viz/model/transform.cpp ${PROJECT_SOURCE_DIR}/src/error/error.cpp
          DEPS zarn_core Eigen3::Eigen)
if(TARGET fuzz_fingertip_decoder)
  target_include_directories(fuzz_fingertip_decoder PRIVATE ${PROJECT_SOURCE_DIR}/src)
endif()

zarn_unity(fuzz_stl_mesh fuzz_fingertip_decoder BATCH 6)
