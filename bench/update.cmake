# The installer download against the HTTPS fixture (needs the test fixtures).
if(TARGET vyn_update_fixture)
  add_executable(update_download_bench ${CMAKE_CURRENT_LIST_DIR}/update_download_bench.cpp)
  target_link_libraries(update_download_bench PRIVATE vyn::qmrnupd vyn_update_fixture)
endif()
