# The help window's RTF reader, on its own: it is free of Qt, so its source is built in directly.
tessaro_fuzz_target(rtf_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rtf_reader_fuzz.cpp ${PROJECT_SOURCE_DIR}/ui/rtf_reader.cpp LIBS tessaro_platform)
