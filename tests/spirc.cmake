# The scripted remote-control client that the Spirc integration tests drive against the
# simulator; plays through the paced capture sound device.
add_executable(velora_spirc_probe ${CMAKE_CURRENT_SOURCE_DIR}/tools/spirc_probe.cpp)
target_link_libraries(velora_spirc_probe PRIVATE velora_core)
if(TARGET asound_module_pcm_pacedfile)
  add_dependencies(velora_spirc_probe asound_module_pcm_pacedfile)
endif()

# Under ThreadSanitizer the Spirc scenario runs once more with the "threaded" label.
if(VELORA_SANITIZE MATCHES "thread")
  add_test(NAME py_spirc_threaded
    COMMAND ${VELORA_PYTHON} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/integration/test_spirc.py
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/integration)
  set_tests_properties(py_spirc_threaded PROPERTIES TIMEOUT 600 LABELS threaded
    ENVIRONMENT "VELORA_BUILD_DIR=${CMAKE_BINARY_DIR};VELORA_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
endif()
