# The scripted access-point client that the integration tests drive against the simulator.
add_executable(velora_ap_probe ${CMAKE_CURRENT_SOURCE_DIR}/tools/ap_probe.cpp)
target_link_libraries(velora_ap_probe PRIVATE velora_core)

# Under ThreadSanitizer the session tests against the simulator run once more with the
# "threaded" label (scripts/test builds velora_ap_probe for them, see threaded.txt).
if(VELORA_SANITIZE MATCHES "thread")
  add_test(NAME py_apsession_threaded
    COMMAND ${VELORA_PYTHON} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/integration/test_apsession.py
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/integration)
  set_tests_properties(py_apsession_threaded PROPERTIES TIMEOUT 600 LABELS threaded
    ENVIRONMENT "VELORA_BUILD_DIR=${CMAKE_BINARY_DIR};VELORA_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
endif()
