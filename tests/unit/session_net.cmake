vyn_test(session_net_test THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_net_test.cpp
  LIBS vyn::net vyn_relay_fixture)
vyn_test(session_net_stress_test THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_net_stress_test.cpp
  LIBS vyn::net vyn_relay_fixture)
