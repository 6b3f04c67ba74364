# The page decoders alone, over zarn_core: the rest of zarn_client needs g++'s coroutines.
zarn_fuzz(fuzz_capability_pages
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capability_pages_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/libs/client/src/capability/native_pages.cpp
  DEPS zarn_core)
target_include_directories(fuzz_capability_pages PRIVATE ${PROJECT_SOURCE_DIR}/libs/client/include)
