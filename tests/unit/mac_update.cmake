vyn_test(mac_update_test THREADED SOURCES ${CMAKE_CURRENT_LIST_DIR}/mac_update_test.cpp
         LIBS vyn::qmrnupd_mac PkgConfig::PLIST)
target_compile_definitions(mac_update_test PRIVATE MAC_TOOLS_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures/mac_tools")
