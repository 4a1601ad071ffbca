# Update client: verification without a network, and against the HTTPS fixture.
vyn_test(update_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_client_test.cpp
  LIBS vyn::qmrnupd vyn_update_fixture)
vyn_test(update_fetch_test THREADED SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_fetch_test.cpp
  LIBS vyn::qmrnupd vyn_update_fixture)

# Built by scripts/test.d/fuzz-update with clang in a folder of its own.
option(VYN_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(VYN_FUZZ)
  add_executable(update_fuzz ${CMAKE_CURRENT_LIST_DIR}/update_fuzz.cpp)
  target_compile_options(update_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(update_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(update_fuzz PRIVATE vyn::qmrnupd)
endif()
