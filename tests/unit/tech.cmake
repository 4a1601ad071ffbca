vyn_test(credential_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/credential_test.cpp LIBS vyn::tech)
vyn_test(text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp LIBS vyn::base)
vyn_test(grant_lifetime_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/grant_lifetime_test.cpp LIBS vyn::tech)
