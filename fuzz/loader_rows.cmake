tessaro_fuzz_target(loader_rows SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/loader_rows_fuzz.cpp LIBS tessaro_loader)
