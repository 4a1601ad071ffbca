add_test(NAME SelftestE2E.ReportsAndCommandLines
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/selftest_e2e.sh $<TARGET_FILE:vyn_tech> ${PROJECT_VERSION})
set_tests_properties(SelftestE2E.ReportsAndCommandLines PROPERTIES LABELS gui TIMEOUT 300 RUN_SERIAL TRUE)
vyn_test(update_offer_test GUI THREADED SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_offer_test.cpp
  LIBS vyn::tech vyn_update_fixture)
