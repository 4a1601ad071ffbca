# The session window's frame path against the bare decode and the Pillow pipeline.
# Run it with scripts/bench-frame.
add_executable(frame_bench ${CMAKE_CURRENT_LIST_DIR}/frame_bench.cpp)
target_link_libraries(frame_bench PRIVATE vyn::frame PkgConfig::TURBOJPEG)
