# The daemon once more with its test hooks (app/main.cpp, VELORA_TEST_HOOKS): a thread sent
# SIGUSR2 stops for good, so that the watchdog test can freeze one thread of a running daemon.
# Never installed.
add_executable(velora_test_hooks ${CMAKE_SOURCE_DIR}/app/main.cpp)
target_link_libraries(velora_test_hooks PRIVATE velora_core)
target_compile_definitions(velora_test_hooks PRIVATE VELORA_TEST_HOOKS=1)
set_target_properties(velora_test_hooks PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
