# The help window's RTF reader, through its own library.
tessaro_fuzz_target(rtf_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rtf_reader_fuzz.cpp LIBS tessaro_rtf)
