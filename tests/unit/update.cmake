# Update client: verification without a network, and against the HTTPS fixture.
vyn_test(update_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_client_test.cpp
  LIBS vyn::qmrnupd vyn_update_fixture)
vyn_test(update_fetch_test THREADED SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_fetch_test.cpp
  LIBS vyn::qmrnupd vyn_update_fixture)
