# The console against the relay fixture's screen stream. Run it with scripts/bench-stream.
add_executable(stream_console ${CMAKE_CURRENT_LIST_DIR}/stream_console.cpp)
target_link_libraries(stream_console PRIVATE vyn::tech)
target_compile_definitions(stream_console PRIVATE VYN_ASSETS="${CMAKE_SOURCE_DIR}/assets")
