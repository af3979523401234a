# What `cmake --install` puts on a board besides the binary and the trusted-root bundle:
# the commented default settings file (at the path the daemon reads), the systemd unit, the
# system user the unit runs as, and the README.
include(GNUInstallDirs)

# The installed file never carries a secret: a build-time default secret stays in the
# binary and the line is left commented out, so the file does not override it.
if(VELORA_DEFAULT_CLIENT_SECRET STREQUAL "")
  set(VELORA_CONF_CLIENT_SECRET_LINE "client_secret =")
else()
  set(VELORA_CONF_CLIENT_SECRET_LINE "# client_secret = (set at build time)")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/velora.conf.in ${CMAKE_BINARY_DIR}/deploy/velora.conf @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/velora.service.in ${CMAKE_BINARY_DIR}/deploy/velora.service @ONLY)

get_filename_component(VELORA_SETTINGS_DIR ${VELORA_SETTINGS_FILE} DIRECTORY)
get_filename_component(VELORA_SETTINGS_NAME ${VELORA_SETTINGS_FILE} NAME)
install(FILES ${CMAKE_BINARY_DIR}/deploy/velora.conf DESTINATION ${VELORA_SETTINGS_DIR}
        RENAME ${VELORA_SETTINGS_NAME})
# systemd looks in <prefix>/lib, not in the multiarch library directory.
install(FILES ${CMAKE_BINARY_DIR}/deploy/velora.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/velora.sysusers DESTINATION lib/sysusers.d RENAME velora.conf)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
