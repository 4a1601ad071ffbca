vyn_test(session_window_test GUI SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_window_test.cpp LIBS vyn::tech PkgConfig::TURBOJPEG)
