zarn_fuzz(fuzz_defmt_decode SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/defmt_decode_fuzz.cpp DEPS zarn_sdk)
