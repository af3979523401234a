#pragma once

#include "AudioSink.h"

// The sink the audio data player expects: accepts PCM frames and drops them (the decoder
// back end writes to the sound device directly).
class BufferedAudioSink : public AudioSink {
 public:
  explicit BufferedAudioSink(int /*unused*/ = 0) {}
  void feedPCMFrames(const uint8_t* /*data*/, size_t /*bytes*/) override {}
};
