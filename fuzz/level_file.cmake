# The reading side's header-and-table checks, and a few cells of each level file that passes them.
tessaro_fuzz_target(level_file SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/level_file_fuzz.cpp LIBS tessaro_reader)
# Remakes the seeds of both level targets from a real small pyramid (fuzz/make_level_seeds.sh).
add_executable(make_level_seeds EXCLUDE_FROM_ALL ${CMAKE_CURRENT_SOURCE_DIR}/make_level_seeds.cpp)
target_link_libraries(make_level_seeds PRIVATE tessaro_reader tessaro_warnings)
