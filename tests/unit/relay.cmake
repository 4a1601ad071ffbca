vyn_test(relay_call_test THREADED SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_test.cpp LIBS vyn::net vyn_relay_fixture)
