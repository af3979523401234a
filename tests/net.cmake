# The network tests make trusted-root bundles from their own test CA with the bundle tool.
foreach(t socket_stream_test tls_socket_test http_client_test)
  if(TARGET ${t} AND TARGET make-cert-bundle)
    add_dependencies(${t} make-cert-bundle)
    target_compile_definitions(${t} PRIVATE VELORA_MAKE_CERT_BUNDLE="$<TARGET_FILE:make-cert-bundle>")
  endif()
endforeach()
