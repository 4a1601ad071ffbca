# The tray icon's and the promotion's logic, natively against fake Windows layers
# (the Windows side itself runs under Wine: tests/win/tray.cmake).
vyn_test(winsvc_tray_logic_test THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_logic_test.cpp ${CMAKE_CURRENT_LIST_DIR}/promote_logic_test.cpp
  LIBS vyn::winsvc_core Threads::Threads)
