#pragma once

#include <cstddef>
#include <cstdint>

// Where decoded PCM frames would go. The decoder back end plays to ALSA itself, so the one
// sink in use (BufferedAudioSink) only accepts frames.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual void feedPCMFrames(const uint8_t* data, size_t bytes) = 0;
  virtual void volumeChanged(uint16_t /*volume*/) {}
  virtual bool setParams(uint32_t /*sampleRate*/, uint8_t /*channelCount*/, uint8_t /*bitDepth*/) { return false; }
  virtual bool setRate(uint16_t rate) { return setParams(rate, 2, 16); }
};
