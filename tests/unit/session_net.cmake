vyn_test(session_net_test THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_net_test.cpp
  LIBS vyn::tech vyn_relay_fixture)
vyn_test(session_net_stress_test THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_net_stress_test.cpp
  LIBS vyn::tech vyn_relay_fixture)
