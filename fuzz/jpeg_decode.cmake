tessaro_fuzz_target(jpeg_decode SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_decode_fuzz.cpp LIBS tessaro_codecs)
