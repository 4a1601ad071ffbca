vyn_test(tech_app_test GUI THREADED SOURCES ${CMAKE_CURRENT_LIST_DIR}/tech_app_test.cpp LIBS vyn::tech)
target_compile_definitions(tech_app_test PRIVATE VYN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_test(NAME MainWindowE2E.StartsFindsAndCloses
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/main_window_e2e.sh $<TARGET_FILE:vyn_tech> ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
set_tests_properties(MainWindowE2E.StartsFindsAndCloses PROPERTIES LABELS gui TIMEOUT 300 RUN_SERIAL TRUE)
vyn_test(computers_test GUI SOURCES ${CMAKE_CURRENT_LIST_DIR}/computers_test.cpp LIBS vyn::tech)
vyn_test(relay_actions_test GUI THREADED SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_actions_test.cpp
  LIBS vyn::tech vyn_relay_fixture)
