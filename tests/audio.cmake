# The scripted client of the audio loading side (content file, queued tracks, queue) that the
# integration tests drive against the simulator.
add_executable(velora_audio_probe ${CMAKE_CURRENT_SOURCE_DIR}/tools/audio_probe.cpp)
target_link_libraries(velora_audio_probe PRIVATE velora_core)
# Its track player plays through the paced capture device of the tests.
if(TARGET asound_module_pcm_pacedfile)
  add_dependencies(velora_audio_probe asound_module_pcm_pacedfile)
endif()
