# Test driver for the discovery integration tests (zeroconf hand-over, access token).
add_executable(discovery_tool ${CMAKE_CURRENT_SOURCE_DIR}/tools/discovery_tool.cpp)
target_link_libraries(discovery_tool PRIVATE velora_core)
