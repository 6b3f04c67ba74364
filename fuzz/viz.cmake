# The viewer's mesh reader, compiled on its own (it needs only the front end's error value).
zarn_fuzz(fuzz_stl_mesh SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stl_mesh_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/src/viz/model/stl.cpp ${PROJECT_SOURCE_DIR}/src/error/error.cpp)
if(TARGET fuzz_stl_mesh)
  target_include_directories(fuzz_stl_mesh PRIVATE ${PROJECT_SOURCE_DIR}/src)
endif()
