zarn_fuzz(fuzz_capability_pages SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capability_pages_fuzz.cpp DEPS zarn_client)
