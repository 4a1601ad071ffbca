vyn_win_test(winsvc_session_wintest SOURCES ${CMAKE_CURRENT_LIST_DIR}/winsvc_session_wintest.cpp)
