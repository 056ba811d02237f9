# The reading side's cell decode: any bytes as the one cell of a level of a chosen method and size.
tessaro_fuzz_target(level_cell SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/level_cell_fuzz.cpp LIBS tessaro_reader)
