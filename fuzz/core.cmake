zarn_fuzz(fuzz_decode_frame SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/decode_frame_fuzz.cpp DEPS zarn_core)
zarn_fuzz(fuzz_postcard_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/postcard_reader_fuzz.cpp DEPS zarn_core)
zarn_fuzz(fuzz_json_text_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_text_reader_fuzz.cpp DEPS zarn_core)
zarn_fuzz(fuzz_typed_payload SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/typed_payload_fuzz.cpp DEPS zarn_core)
