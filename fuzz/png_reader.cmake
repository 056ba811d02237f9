tessaro_fuzz_target(png_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/png_reader_fuzz.cpp LIBS tessaro_codecs)
