# Test driver of the album-art tests against the simulator's image host.
add_executable(picture_tool ${CMAKE_CURRENT_SOURCE_DIR}/tools/picture_tool.cpp)
target_link_libraries(picture_tool PRIVATE velora_core)
