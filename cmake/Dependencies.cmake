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
pkg_check_modules(H2O REQUIRED IMPORTED_TARGET libh2o-evloop)

add_library(velora_deps INTERFACE)
target_link_libraries(velora_deps INTERFACE
  mbedtls_all civetweb_cpp PkgConfig::FFMPEG PkgConfig::ALSA PkgConfig::CURL
  PkgConfig::AVAHI PkgConfig::CJSON PkgConfig::H2O Threads::Threads)
