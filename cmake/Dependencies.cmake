# Debian 12 libraries the daemon links. Everything lands in one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# mbedTLS 2.28 ships neither a .pc file nor a CMake config.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
add_library(mbedtls_all INTERFACE)
target_include_directories(mbedtls_all INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(mbedtls_all INTERFACE ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})

find_path(CIVETWEB_INCLUDE_DIR CivetServer.h REQUIRED)
find_library(CIVETWEB_LIB civetweb REQUIRED)
find_library(CIVETWEB_CPP_LIB civetweb-cpp REQUIRED)
add_library(civetweb_cpp INTERFACE)
target_include_directories(civetweb_cpp INTERFACE ${CIVETWEB_INCLUDE_DIR})
target_link_libraries(civetweb_cpp INTERFACE ${CIVETWEB_CPP_LIB} ${CIVETWEB_LIB} Threads::Threads)

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
# The HTTP head parser (picohttpparser) comes with libh2o-evloop. Its -dev package cannot be
# installed for two architectures at once, so where it is missing (a cross build) the daemon
# links the runtime library itself; it needs no header from it.
pkg_check_modules(H2O QUIET IMPORTED_TARGET libh2o-evloop)
if(H2O_FOUND)
  set(VELORA_H2O PkgConfig::H2O)
else()
  find_library(VELORA_H2O NAMES h2o-evloop libh2o-evloop.so.0.13 REQUIRED)
endif()

# systemd's notification socket (readiness and the watchdog, app/service_notify.cpp). A board
# without systemd can build without it: -DVELORA_SYSTEMD=OFF.
option(VELORA_SYSTEMD "Report readiness and ping the watchdog through libsystemd (sd_notify)" ON)
set(VELORA_SYSTEMD_LIB)
if(VELORA_SYSTEMD)
  pkg_check_modules(SYSTEMD QUIET IMPORTED_TARGET libsystemd)
  if(NOT SYSTEMD_FOUND)
    message(FATAL_ERROR "libsystemd was not found (Debian: libsystemd-dev, for a cross build "
      "libsystemd-dev:<arch>; scripts/setup and scripts/cross install it). To build a daemon that "
      "never talks to systemd (no readiness, no watchdog pings), configure with -DVELORA_SYSTEMD=OFF.")
  endif()
  set(VELORA_SYSTEMD_LIB PkgConfig::SYSTEMD)
else()
  message(STATUS "VELORA_SYSTEMD=OFF: velora is built without systemd readiness and watchdog pings")
endif()

add_library(velora_deps INTERFACE)
if(VELORA_SYSTEMD)
  target_compile_definitions(velora_deps INTERFACE VELORA_HAVE_SYSTEMD=1)
endif()
target_link_libraries(velora_deps INTERFACE
  mbedtls_all civetweb_cpp PkgConfig::FFMPEG PkgConfig::ALSA PkgConfig::CURL
  PkgConfig::AVAHI PkgConfig::CJSON ${VELORA_H2O} ${VELORA_SYSTEMD_LIB} Threads::Threads)
