# Helper for the wire-format cross-check (tests/integration/test_wire_format.py): encodes
# messages with nanopb and decodes messages given in hex, so that Google's protobuf can be
# run against the same bytes.
add_executable(proto_check ${CMAKE_CURRENT_LIST_DIR}/proto_check/proto_check.cpp)
target_link_libraries(proto_check PRIVATE velora_core)
set_target_properties(proto_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
