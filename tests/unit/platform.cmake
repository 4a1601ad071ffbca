vyn_test(platform_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_test.cpp LIBS vyn::base)
# The macOS way of finding the program, built here against a stand-in for the
# loader's call (and without the rest of the platform layer, which has its own).
vyn_test(platform_mac_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_mac_test.cpp ${CMAKE_SOURCE_DIR}/base/platform_mac.cpp)
target_include_directories(platform_mac_test PRIVATE ${CMAKE_SOURCE_DIR})
