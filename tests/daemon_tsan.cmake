# Under ThreadSanitizer the velora binary itself runs once more through the process-level
# tests of the daemon (label "threaded"; scripts/test builds `velora` for them, see
# threaded.txt): start and network wait, SIGTERM/SIGINT, settings errors, credentials hand-over
# over the LAN with mDNS and an avahi-daemon restart, the close request, login and the failure
# exits against the simulator, and the whole system from discovery to the close request. A
# race report makes the daemon exit non-zero (halt_on_error) and the tests fail on any
# sanitizer report in its output. tests/tsan-libdbus.supp says why one kind of lock-order
# report inside libdbus is suppressed (data races never are).
if(VELORA_SANITIZE MATCHES "thread")
  foreach(t test_process test_velora_login test_mdns test_whole_system)
    add_test(NAME py_${t}_threaded
      COMMAND ${VELORA_PYTHON} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/integration/${t}.py
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/integration)
    set_tests_properties(py_${t}_threaded PROPERTIES TIMEOUT 600 LABELS threaded
      ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tsan-libdbus.supp;VELORA_BIN=$<TARGET_FILE:velora>;VELORA_BUILD_DIR=${CMAKE_BINARY_DIR};VELORA_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endif()
