zarn_fuzz(fuzz_zenoh_decoder SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zenoh_decoder_fuzz.cpp DEPS zarn_client)
