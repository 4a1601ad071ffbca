vyn_test(base_json_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_test.cpp LIBS vyn::base)
