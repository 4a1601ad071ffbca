# The tray icon and its promotion, for real under Wine (its standalone systray).
vyn_win_test(winsvc_tray_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tray_probe.cpp)
vyn_win_test(winsvc_promote_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/promote_test.cpp)
vyn_win_exe(winsvc_tray_helper SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_helper.cpp ${CMAKE_CURRENT_LIST_DIR}/tray_probe.cpp)
vyn_win_test(winsvc_tray_start_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_start_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tray_probe.cpp)
