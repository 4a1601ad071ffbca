vyn_test(tk_bridge_test GUI SOURCES ${CMAKE_CURRENT_LIST_DIR}/tk_bridge_test.cpp LIBS vyn::tk)
