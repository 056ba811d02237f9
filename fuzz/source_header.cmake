tessaro_fuzz_target(source_header SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/source_header_fuzz.cpp LIBS tessaro_engine)
