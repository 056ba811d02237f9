# The server's reading of a request: Range headers, conditions, dates and IIIF paths.
tessaro_fuzz_target(http_request SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_request_fuzz.cpp LIBS tessaro_server)
