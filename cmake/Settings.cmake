# Build-time defaults of every setting. Override with -D<NAME>=value at configure time;
# a settings file (VELORA_SETTINGS_FILE, or the file named by $VELORA_SETTINGS) overrides
# these again at start-up.
set(VELORA_SETTINGS_FILE "/etc/velora/velora.conf" CACHE STRING "Path of the settings file read at start")
set(VELORA_DEFAULT_DEVICE_NAME "Velora_Speaker" CACHE STRING "Default device name")
set(VELORA_DEFAULT_AP_RESOLVER_URL "https://apresolve.spotify.com" CACHE STRING "Access-point resolver base URL")
set(VELORA_DEFAULT_TOKEN_URL "https://accounts.spotify.com" CACHE STRING "Token endpoint base URL")
set(VELORA_DEFAULT_WEB_API_URL "https://api.spotify.com" CACHE STRING "Web API base URL")
set(VELORA_DEFAULT_IMAGE_URL "https://i.scdn.co" CACHE STRING "Cover image base URL")
set(VELORA_DEFAULT_CLIENT_ID "" CACHE STRING "Web API client id (32 lower-case hex)")
set(VELORA_DEFAULT_CLIENT_SECRET "" CACHE STRING "Web API client secret (32 lower-case hex)")
set(VELORA_DEFAULT_CERT_BUNDLE "${CMAKE_INSTALL_PREFIX}/share/velora/x509_crt_bundle" CACHE STRING "Trusted-root bundle path")
set(VELORA_DEFAULT_LOGIN_DEVICE_ID "5f1d0a3c9e7b2846d1c0f3a9b8e6d4c2a1f0e9d8" CACHE STRING "Device id sent at login (40 lower-case hex)")
set(VELORA_DEFAULT_CONTENT_IV "72e067fbddcbcf77ebe8bc643f630d93" CACHE STRING "Initial counter block of the content cipher (32 hex)")
set(VELORA_DEFAULT_CONTROLLER_SOCKET "/tmp/app_fw_uds" CACHE STRING "UNIX socket of the device controller's hub")
set(VELORA_DEFAULT_IMAGE_CA_FILE "" CACHE STRING "PEM file of the roots trusted for album art (empty: libcurl's default store)")

set(VELORA_DEFAULT_LOG_LEVEL "debug" CACHE STRING "Lowest level of the lines written: debug (everything), info or error")
set(VELORA_DEFAULT_HUB_UID "" CACHE STRING "User (id or name) the controller hub must run as besides root (empty: any)")

configure_file(${CMAKE_SOURCE_DIR}/cmake/BuildSettings.cpp.in ${CMAKE_BINARY_DIR}/generated/BuildSettings.cpp @ONLY)
