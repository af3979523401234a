# The paced capture sound device for tests: an ALSA external PCM plugin built as
# libasound_module_pcm_pacedfile.so, plus an ALSA configuration that maps every "plughw:X,Y"
# to it. Tests point ALSA_CONFIG_PATH at that configuration.
set(VELORA_ALSA_TEST_DIR ${CMAKE_BINARY_DIR}/tests/alsa)
add_library(asound_module_pcm_pacedfile MODULE ${CMAKE_CURRENT_LIST_DIR}/alsa/pcm_pacedfile.c)
set_target_properties(asound_module_pcm_pacedfile PROPERTIES
  PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${VELORA_ALSA_TEST_DIR})
# PIC selects the shared-object form of the plugin entry symbol in the ALSA headers.
target_compile_definitions(asound_module_pcm_pacedfile PRIVATE PIC)
find_package(Threads REQUIRED)
target_link_libraries(asound_module_pcm_pacedfile PRIVATE PkgConfig::ALSA Threads::Threads)

set(PACEDFILE_LIB ${VELORA_ALSA_TEST_DIR}/libasound_module_pcm_pacedfile.so)
configure_file(${CMAKE_CURRENT_LIST_DIR}/alsa/alsa-pacedfile.conf.in
  ${VELORA_ALSA_TEST_DIR}/alsa-pacedfile.conf @ONLY)

# Test programs that play through it.
foreach(t pcm_decoder_test)
  if(TARGET ${t})
    add_dependencies(${t} asound_module_pcm_pacedfile)
    target_compile_definitions(${t} PRIVATE
      VELORA_ALSA_TEST_CONF="${VELORA_ALSA_TEST_DIR}/alsa-pacedfile.conf")
  endif()
endforeach()
