# The console's platform layer on Windows, run under Wine.
vyn_win_test(platform_wintest SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_wintest.cpp ${VYN_ROOT}/base/platform_win.cpp)
target_include_directories(platform_wintest PRIVATE ${VYN_ROOT})
