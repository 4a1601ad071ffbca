# Whole sessions through the real program and the relay fixture, under X.
add_test(NAME SessionsE2E.AttendedAndUnattended
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/sessions_e2e.py ${CMAKE_BINARY_DIR}/bin ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
set_tests_properties(SessionsE2E.AttendedAndUnattended PROPERTIES LABELS gui TIMEOUT 600 RUN_SERIAL TRUE)
