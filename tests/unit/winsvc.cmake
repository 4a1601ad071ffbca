vyn_test(winsvc_supervisor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/winsvc_supervisor_test.cpp LIBS vyn::winsvc_core)
vyn_test(winsvc_error_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/winsvc_error_text_test.cpp LIBS vyn::winsvc_core)
