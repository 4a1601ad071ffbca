vyn_test(frame_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp LIBS vyn::frame PkgConfig::TURBOJPEG PkgConfig::SPNG)
