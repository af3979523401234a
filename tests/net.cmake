# The network tests make trusted-root bundles from their own test CA with the bundle tool.
foreach(t socket_stream_test tls_socket_test http_client_test)
  if(TARGET ${t} AND VELORA_MAKE_CERT_BUNDLE_TARGET)
    add_dependencies(${t} ${VELORA_MAKE_CERT_BUNDLE_TARGET})
    target_compile_definitions(${t} PRIVATE VELORA_MAKE_CERT_BUNDLE="${VELORA_MAKE_CERT_BUNDLE}")
  endif()
endforeach()
