vyn_test(credential_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/credential_test.cpp LIBS vyn::tech)
vyn_test(text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp LIBS vyn::base)
# The console's rules without a display: they link no toolkit.
vyn_test(owner_state_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/owner_state_test.cpp LIBS vyn::tech_logic)
vyn_test(computers_list_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/computers_list_test.cpp LIBS vyn::tech_logic)
