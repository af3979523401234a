# The scripted access-point client that the integration tests drive against the simulator.
add_executable(velora_ap_probe ${CMAKE_CURRENT_SOURCE_DIR}/tools/ap_probe.cpp)
target_link_libraries(velora_ap_probe PRIVATE velora_core)
