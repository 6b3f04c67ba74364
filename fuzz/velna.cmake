zarn_fuzz(fuzz_velna_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/velna_reader_fuzz.cpp DEPS zarn_velna_format)
